// One member of a ZIP archive streamed through zlib on worker threads, for archives far larger
// than they should ever be held in memory at once.
//
//   MemberReader r({fd, offset, compressed, size, crc, deflated});
//   r.read_prefix(10, head);               // the first bytes, on the calling thread
//   r.start(element_bytes);                // inflating and the CRC-32 move to two workers
//   while (r.next(data, n)) parse(data, n);  // blocks of whole elements, in order
//   cx::zip::Status s = r.finish();        // read errors, corrupt data, a wrong CRC-32
//
//   MemberWriter w(fd, "data.npy", when, capacity);
//   while (!(p = w.room(n))) w.wait_room();   // wait without the GIL
//   fill(p); w.commit(n);                     // deflated and checksummed on a worker meanwhile
//   cx::zip::Status s = w.finish();           // local header, central directory, end records
//
// Built only where zlib was found (CORVEXA_HAVE_ZLIB); elsewhere callers keep their Python paths.
// Plain C++: nothing here touches Python. The calls that wait (next, wait_room, finish) are
// meant to run without the GIL. The archives written are what Python's zipfile writes for one
// member opened with force_zip64 on a seekable file (numpy's compressed archive writer).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cx::zip {

enum class Fault {
    None,
    Read,       // the operating system refused a read (`error` is errno)
    Write,      // ... or a write
    Truncated,  // the compressed data ended before the member's declared size
    Corrupt,    // zlib refused the data (`error` is zlib's code, `detail` its message)
    Crc,        // the CRC-32 of the inflated member differs from the archive's
    Memory,
};

struct Status {
    Fault fault = Fault::None;
    int error = 0;
    std::string detail;
    bool ok() const { return fault == Fault::None; }
};

// Where a member's data sits in an open archive, as its directory describes it.
struct MemberLocation {
    int fd = -1;              // read with pread: the descriptor's offset is left alone
    std::uint64_t offset = 0;  // first byte of the member's (compressed) data
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;    // inflated size
    std::uint32_t crc = 0;
    bool deflated = true;      // false: stored as it is
};

class MemberReader {
public:
    explicit MemberReader(const MemberLocation& where);
    ~MemberReader();  // stops and joins the workers
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // Appends the next `n` bytes of the member to `out` on the calling thread (only before
    // start()); false, with what there was appended, when the member ends or fails first.
    bool read_prefix(std::size_t n, std::string& out);

    // The rest of the member comes from workers, in blocks whose sizes are multiples of `align`
    // (the last one excepted, when the rest is not).
    void start(std::size_t align);

    // The next block; the previous one is given back. False after the last one or a failure.
    bool next(const unsigned char*& data, std::size_t& size);

    // Waits for the workers (the whole member is read and checked even when the caller took
    // fewer blocks) and tells how the member read: read errors first, then the CRC-32.
    Status finish();

private:
    std::size_t produce(unsigned char* out, std::size_t want);
    void inflate_loop();
    void crc_loop();
    void stop();

    MemberLocation where_;
    struct Zstream;
    std::unique_ptr<Zstream> z_;
    std::vector<unsigned char> in_;
    std::size_t in_pos_ = 0, in_len_ = 0;
    std::uint64_t consumed_ = 0;  // compressed bytes read from the file
    std::uint64_t produced_ = 0;  // member bytes made so far
    std::uint32_t crc_ = 0;
    Status status_;  // of the producing side (read_prefix, then the inflating worker)

    std::vector<std::unique_ptr<unsigned char[]>> slots_;
    std::vector<std::size_t> sizes_;
    std::size_t capacity_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t filled_ = 0, checked_ = 0, taken_ = 0, released_ = 0;
    bool holding_ = false;    // the caller has block taken_ - 1
    bool draining_ = false;   // finish(): blocks no longer wait for the caller
    bool produced_all_ = false, stopping_ = false, started_ = false;
    std::thread inflater_, checker_;
};

// DOS date and time fields of a ZIP header.
struct DosTime {
    std::uint16_t date = 0, time = 0;
};
// The local time now, as zipfile stamps a member it writes.
DosTime dos_now();

class MemberWriter {
public:
    // Writes at the descriptor's start: the local header, then the member as it comes. Buffers
    // hold `capacity` bytes; one room() asks for at most that.
    MemberWriter(int fd, std::string name, DosTime when, std::size_t capacity);
    ~MemberWriter();
    MemberWriter(const MemberWriter&) = delete;
    MemberWriter& operator=(const MemberWriter&) = delete;

    // Space for `n` more bytes of the member, or nullptr while the worker still holds the next
    // buffer (then wait_room(), without the GIL, and ask again).
    unsigned char* room(std::size_t n);
    void wait_room();
    // `n` bytes were written at the last room() pointer.
    void commit(std::size_t n) { used_ += n; }
    // The worker met an error (a full disk): finish() tells which; filling more is wasted work.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    // Compresses what is left and writes the headers and end records. The descriptor stays open.
    Status finish();

private:
    void submit();
    void deflate_loop();
    bool write_out(const unsigned char* p, std::size_t n);
    void stop();

    int fd_;
    std::string name_;
    DosTime when_;
    std::size_t capacity_;
    struct Zstream;
    std::unique_ptr<Zstream> z_;
    std::vector<unsigned char> out_;
    std::uint64_t written_ = 0;     // archive bytes written so far
    std::uint64_t compressed_ = 0;  // the member's compressed bytes
    std::uint64_t size_ = 0;        // its bytes before compression
    std::uint32_t crc_ = 0;
    Status status_;

    std::vector<std::unique_ptr<unsigned char[]>> slots_;
    std::vector<std::size_t> sizes_;
    std::size_t used_ = 0;  // bytes in the caller's current buffer
    bool holding_ = false;  // the caller has a buffer (slot submitted_ % slots)
    bool oversize_ = false;  // room() was asked for more than a buffer holds
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t submitted_ = 0, done_ = 0;
    bool closing_ = false;
    std::atomic<bool> failed_{false};
    std::thread deflater_;
};

}  // namespace cx::zip
