# hand-written: dataclass and runtime types made at import
from logging import Logger

DEFAULT_ROUNDCAP: int
ONE_SHOT_ROUNDCAP: int
logger: Logger

def get_default_roundcap() -> int: ...
