"""
Token log-probability functions for the groundedness verifier: pure extractors plus a duck-typed client wrapper. The agent SDK keeps only the output, usage and response id of a chat completion and drops each choice's log-probabilities, so the wrapper captures them at the client boundary.
"""



class LogprobCaptureClient:
    """
    Wraps an asynchronous OpenAI-compatible client and keeps the token log-probabilities of the latest chat completion made through it in `last_logprobs`; every other attribute is the wrapped client's.
    """

    __init__: instancemethod = ...

    __getattr__: instancemethod = ...
