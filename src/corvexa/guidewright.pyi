# hand-written
"""
Writes the package's setup guide into a project (command: corvexa-setup).
"""

import os

def setup(path: str | os.PathLike[str] | None = None) -> str: ...
def main() -> None: ...
