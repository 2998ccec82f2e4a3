"""Native probes of corvexa's support library (the coroutine bridge, file helpers, SDK probes),
built for its test suite only."""
