"""Line-by-line Python ports of the two limiters (dicts, deques and threading.Lock per key), the
reference the native limiters are measured against in bench_limiters.py."""

import threading
import time
from collections import deque
from typing import Dict


class PyRateLimitExceededError(Exception):
    def __init__(self, user_id, max_requests, window_seconds, retry_after):
        self.user_id = user_id
        self.max_requests = int(max_requests)
        self.window_seconds = int(window_seconds)
        self.retry_after = float(retry_after)
        super().__init__(
            f"Rate limit excedido para usuario '{user_id}': {self.max_requests} requisicoes por "
            f"{self.window_seconds}s. Tente novamente em {self.retry_after:.1f}s."
        )


class PyPaceguard:
    _EVICT_INTERVAL = 100

    def __init__(self, max_requests: int, window_seconds: int, max_users: int = 10000):
        max_requests, window_seconds, max_users = int(max_requests), int(window_seconds), int(max_users)
        if max_requests <= 0:
            raise ValueError("max_requests deve ser positivo")
        if window_seconds <= 0:
            raise ValueError("window_seconds deve ser positivo")
        self._max_requests = max_requests
        self._window_seconds = window_seconds
        self._max_users = max_users
        self._windows: Dict[str, deque] = {}
        self._user_locks: Dict[str, threading.Lock] = {}
        self._last_access: Dict[str, float] = {}
        self._global_lock = threading.Lock()
        self._call_count = 0

    def _evict_stale(self):
        cutoff = time.monotonic() - self._window_seconds * 2
        stale = [uid for uid, ts in self._last_access.items() if ts <= cutoff]
        for uid in stale:
            self._windows.pop(uid, None)
            self._user_locks.pop(uid, None)
            self._last_access.pop(uid, None)

    def _maybe_evict(self):
        self._call_count += 1
        if self._call_count >= self._EVICT_INTERVAL or len(self._windows) >= self._max_users:
            self._evict_stale()
            self._call_count = 0

    def _get_user_lock(self, user_id):
        if type(user_id) is not str:
            raise TypeError("user_id must be str")
        with self._global_lock:
            self._maybe_evict()
            if user_id not in self._user_locks:
                self._user_locks[user_id] = threading.Lock()
                self._windows[user_id] = deque()
            self._last_access[user_id] = time.monotonic()
            return self._user_locks[user_id]

    def _clean_window(self, window, now):
        cutoff = now - self._window_seconds
        while window and window[0] <= cutoff:
            window.popleft()

    @property
    def active_users(self):
        with self._global_lock:
            return len(self._windows)

    def is_allowed(self, user_id):
        lock = self._get_user_lock(user_id)
        with lock:
            now = time.monotonic()
            window = self._windows[user_id]
            self._clean_window(window, now)
            return len(window) < self._max_requests

    def check(self, user_id):
        lock = self._get_user_lock(user_id)
        with lock:
            now = time.monotonic()
            window = self._windows[user_id]
            self._clean_window(window, now)
            if len(window) >= self._max_requests:
                wait = self._window_seconds - (now - window[0])
                raise PyRateLimitExceededError(
                    user_id=user_id, max_requests=self._max_requests, window_seconds=self._window_seconds,
                    retry_after=wait if wait > 0.0 else 0.0)
            window.append(now)


class PySpendwellExceededError(Exception):
    def __init__(self, key, max_tokens, window_seconds, current_tokens, retry_after):
        self.key = key
        self.max_tokens = int(max_tokens)
        self.window_seconds = int(window_seconds)
        self.current_tokens = int(current_tokens)
        self.retry_after = float(retry_after)
        super().__init__(
            f"Token budget exceeded for '{key}': {self.current_tokens}/{self.max_tokens} tokens used in the last "
            f"{self.window_seconds}s. Retry in {self.retry_after:.1f}s."
        )


class PySpendwellLimiter:
    _EVICT_INTERVAL = 100

    def __init__(self, max_tokens: int, window_seconds: int, max_keys: int = 10000):
        max_tokens, window_seconds, max_keys = int(max_tokens), int(window_seconds), int(max_keys)
        if max_tokens <= 0:
            raise ValueError("max_tokens must be positive")
        if window_seconds <= 0:
            raise ValueError("window_seconds must be positive")
        self._max_tokens = max_tokens
        self._window_seconds = window_seconds
        self._max_keys = max_keys
        self._windows: Dict[str, deque] = {}
        self._totals: Dict[str, int] = {}
        self._key_locks: Dict[str, threading.Lock] = {}
        self._last_access: Dict[str, float] = {}
        self._global_lock = threading.Lock()
        self._call_count = 0

    def _evict_stale(self):
        cutoff = time.monotonic() - self._window_seconds * 2
        stale = [k for k, ts in self._last_access.items() if ts <= cutoff]
        for k in stale:
            self._windows.pop(k, None)
            self._totals.pop(k, None)
            self._key_locks.pop(k, None)
            self._last_access.pop(k, None)

    def _maybe_evict(self):
        self._call_count += 1
        if self._call_count >= self._EVICT_INTERVAL or len(self._windows) >= self._max_keys:
            self._evict_stale()
            self._call_count = 0

    def _get_key_lock(self, key):
        if type(key) is not str:
            raise TypeError("key must be str")
        with self._global_lock:
            self._maybe_evict()
            if key not in self._key_locks:
                self._key_locks[key] = threading.Lock()
                self._windows[key] = deque()
                self._totals[key] = 0
            self._last_access[key] = time.monotonic()
            return self._key_locks[key]

    def _trim_window(self, key, now):
        cutoff = now - self._window_seconds
        window = self._windows[key]
        total = self._totals[key]
        while window and window[0][0] <= cutoff:
            _, tokens = window.popleft()
            total -= tokens
        self._totals[key] = max(0, total)

    def check(self, key):
        lock = self._get_key_lock(key)
        with lock:
            now = time.monotonic()
            self._trim_window(key, now)
            current = self._totals[key]
            if current >= self._max_tokens:
                window = self._windows[key]
                retry_after = self._window_seconds - (now - window[0][0]) if window else 0.0
                raise PySpendwellExceededError(
                    key=key, max_tokens=self._max_tokens, window_seconds=self._window_seconds,
                    current_tokens=current, retry_after=max(0.0, retry_after))

    def record(self, key, tokens):
        tokens = int(tokens)
        if tokens < 0:
            raise ValueError("tokens must be non-negative")
        lock = self._get_key_lock(key)
        with lock:
            now = time.monotonic()
            self._trim_window(key, now)
            if tokens > 0:
                self._windows[key].append((now, tokens))
                self._totals[key] += tokens
