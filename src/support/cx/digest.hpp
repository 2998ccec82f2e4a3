// SHA-256 for fingerprints of credentials (cache keys, log lines): computed here rather than
// through hashlib, because a fingerprint is taken on every per-agent model build.
#pragma once

#include <string>
#include <string_view>

namespace cx {

// SHA-256 of `data` as 64 lowercase hex digits (hashlib.sha256(data).hexdigest()).
std::string sha256_hex(std::string_view data);

}  // namespace cx
