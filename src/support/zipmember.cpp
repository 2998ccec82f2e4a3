/*
 * Reads one member of a ZIP archive and writes a new archive with a single deflated member, doing
 * the compression work on background threads. Both directions pass blocks through a ring of kSlots
 * buffers, and counters under one mutex decide who may touch a slot. The reader takes an optional
 * prefix on the calling thread, then start() launches one thread that fills blocks and another
 * that checksums them while next() hands them out. The writer collects pieces in a block and
 * queues it for its deflating thread. In both classes finish() joins the threads and gives the
 * final status.
 */
#include "cx/zipmember.hpp"

#ifdef CORVEXA_HAVE_ZLIB

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <unistd.h>
#include <zlib.h>

namespace cx::zip {
namespace {

constexpr std::size_t kInputChunk = std::size_t(1) << 20;  // compressed bytes per read
constexpr std::size_t kBlockTarget = std::size_t(8) << 20;  // member bytes per block
constexpr std::size_t kSlots = 4;                           // blocks in flight
constexpr std::size_t kZlibStep = std::size_t(1) << 30;     // zlib counts in 32-bit lengths
constexpr std::uint64_t kZip64Limit = (std::uint64_t(1) << 31) - 1;  // zipfile's ZIP64_LIMIT

// zlib takes the length as a 32-bit count, so longer input goes through in steps, each continuing
// from the previous CRC.
std::uint32_t crc_of(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const std::size_t step = std::min(n, kZlibStep);
        crc = static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(step)));
        p += step;
        n -= step;
    }
    return crc;
}

// Little-endian fields of the ZIP headers.
struct Bytes {
    std::string s;
    Bytes& u8(unsigned v) {
        s.push_back(static_cast<char>(v & 0xff));
        return *this;
    }
    // Wider fields are built from the narrower ones, low part first: 0x1234 is stored as 34 12.
    Bytes& u16(unsigned v) { return u8(v).u8(v >> 8); }
    Bytes& u32(std::uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    Bytes& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
    Bytes& raw(const std::string& t) {
        s += t;
        return *this;
    }
};

constexpr unsigned kZip64Version = 45;
constexpr unsigned kUnix = 3;
constexpr unsigned kDeflated = 8;
// The high 16 bits of this field carry the Unix file mode, here read and write for the owner.
constexpr std::uint32_t kOwnerReadWrite = 0600u << 16;  // zipfile's external attributes for a new member

}  // namespace

// ----- reading -----------------------------------------------------------------------------

struct MemberReader::Zstream {
    // zlib's internal state points back at this struct, so it must stay at one address; holding it
    // through a unique_ptr sees to that.
    z_stream s{};
    // Set once the init call succeeded, since only then is there a state for inflateEnd to free.
    bool ready = false;
    bool ended = false;
    ~Zstream() {
        if (ready) ::inflateEnd(&s);
    }
};

MemberReader::MemberReader(const MemberLocation& where) : where_(where) {
    // A stored member is copied as it is and needs neither zlib nor the input buffer.
    if (!where_.deflated) return;
    z_ = std::make_unique<Zstream>();
    // Negative window bits select raw deflate data, without the zlib header and trailer, as ZIP
    // members hold it.
    const int r = ::inflateInit2(&z_->s, -MAX_WBITS);
    if (r != Z_OK) status_ = {r == Z_MEM_ERROR ? Fault::Memory : Fault::Corrupt, r, z_->s.msg ? z_->s.msg : ""};
    else z_->ready = true;
    in_.resize(kInputChunk);
}

// The threads use this object, so they must be joined before its fields go away.
MemberReader::~MemberReader() { stop(); }

void MemberReader::stop() {
    {
        // Setting the flag under the lock keeps a thread that has just tested its condition from
        // going to sleep past the notification.
        std::lock_guard<std::mutex> lk(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (inflater_.joinable()) inflater_.join();
    if (checker_.joinable()) checker_.join();
}

// Up to `want` more member bytes into `out` (fewer at the member's end or on a failure, which
// is left in status_).
std::size_t MemberReader::produce(unsigned char* out, std::size_t want) {
    if (!status_.ok()) return 0;
    // Cut to what the directory entry still promises, so output beyond the declared size is not
    // asked for.
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, where_.size - produced_));
    std::size_t got = 0;
    auto read_at = [&](unsigned char* dst, std::size_t n) -> std::size_t {
        for (;;) {
            // pread uses its own offset, so the position of the shared descriptor is neither
            // needed nor moved; consumed_ counts the member's compressed bytes read so far.
            const ssize_t r = ::pread(where_.fd, dst, n, static_cast<off_t>(where_.offset + consumed_));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                status_ = {Fault::Read, errno, ""};
                return 0;
            }
            // The file ended although the member should have more bytes.
            if (r == 0) status_ = {Fault::Truncated, 0, ""};
            consumed_ += static_cast<std::uint64_t>(r);
            return static_cast<std::size_t>(r);
        }
    };
    if (!where_.deflated) {
        while (got < want && status_.ok()) {
            // Zero here means the stored bytes ran out before the declared size was reached.
            const std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(want - got, where_.compressed - consumed_));
            if (left == 0) {
                status_ = {Fault::Truncated, 0, ""};
                break;
            }
            got += read_at(out + got, left);
        }
    } else {
        z_stream& s = z_->s;
        while (got < want && status_.ok()) {
            // The deflate stream finished while bytes are still owed, so the member is shorter
            // than declared.
            if (z_->ended) {
                status_ = {Fault::Truncated, 0, ""};
                break;
            }
            if (in_pos_ == in_len_) {
                const std::uint64_t left = where_.compressed - consumed_;
                if (left == 0) {
                    status_ = {Fault::Truncated, 0, ""};
                    break;
                }
                in_len_ = read_at(in_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), left)));
                in_pos_ = 0;
                // Back to the loop test first: a failed read has set status_ and left no input to
                // inflate.
                continue;
            }
            const std::size_t room = std::min(want - got, kZlibStep);
            s.next_in = in_.data() + in_pos_;
            s.avail_in = static_cast<uInt>(in_len_ - in_pos_);
            s.next_out = out + got;
            s.avail_out = static_cast<uInt>(room);
            // Z_BUF_ERROR can simply mean that zlib could not go further with what it had. It
            // passes when output was made or the input is used up, and the next round refills;
            // otherwise it counts as corrupt data.
            const int r = ::inflate(&s, Z_NO_FLUSH);
            // avail_out is what zlib left free: with room 1000 and 200 left, 800 bytes were made.
            const std::size_t made = room - s.avail_out;
            in_pos_ = in_len_ - s.avail_in;
            got += made;
            if (r == Z_STREAM_END) {
                z_->ended = true;
            } else if (r == Z_MEM_ERROR) {
                status_ = {Fault::Memory, r, ""};
            } else if (r != Z_OK && !(r == Z_BUF_ERROR && (made > 0 || s.avail_in == 0))) {
                status_ = {Fault::Corrupt, r, s.msg ? s.msg : ""};
            }
        }
    }
    // Counted after a failure too, so the bytes made before it still reach the caller and the CRC.
    produced_ += got;
    return got;
}

// Appends to out and cuts it back to what was really read; false means fewer than n bytes came. It
// works on produced_ and crc_ without a lock, so it belongs before start().
bool MemberReader::read_prefix(std::size_t n, std::string& out) {
    const std::size_t old = out.size();
    out.resize(old + n);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + old);
    const std::size_t got = produce(p, n);
    crc_ = crc_of(crc_, p, got);
    out.resize(old + got);
    return got == n;
}

void MemberReader::start(std::size_t align) {
    if (started_) return;
    align = std::max<std::size_t>(align, 1);
    // The largest multiple of align within the block target, or align itself when that is larger.
    // With align 3000000 the division gives 2 and blocks of 6000000; with 10000000 it gives 0 and
    // the maximum picks 10000000. Each block but the last thus holds whole units.
    capacity_ = std::max(align, kBlockTarget / align * align);
    const std::uint64_t rest = where_.size - produced_;
    // A short remainder gets one block of just its size, and at least 1 so that no empty buffer is
    // allocated.
    if (rest < capacity_) capacity_ = std::max<std::size_t>(static_cast<std::size_t>(rest), 1);
    slots_.resize(kSlots);
    sizes_.assign(kSlots, 0);
    started_ = true;
    // From here on produced_, consumed_ and status_ belong to the inflating thread and crc_ to the
    // checking one; finish() reads them after joining both. The CRC carries on from the prefix.
    inflater_ = std::thread([this] { inflate_loop(); });
    checker_ = std::thread([this] { crc_loop(); });
}

void MemberReader::inflate_loop() {
    try {
        for (std::uint64_t seq = 0; produced_ < where_.size && status_.ok(); ++seq) {
            const std::size_t slot = seq % kSlots;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [&] {
                    // A slot may be overwritten once both the checksum and the caller are done
                    // with it. With four slots, block 4 reuses slot 0 and waits until checked_ and
                    // the given-back count have both reached 1.
                    const std::uint64_t given_back = draining_ ? checked_ : released_;
                    return stopping_ || seq < std::min(checked_, given_back) + kSlots;
                });
                if (stopping_) break;
            }
            // Buffers are allocated on first use, so a member of one block costs one buffer.
            if (!slots_[slot]) slots_[slot].reset(new unsigned char[capacity_]);
            const std::size_t got = produce(slots_[slot].get(), capacity_);
            {
                std::lock_guard<std::mutex> lk(m_);
                sizes_[slot] = got;
                // An empty result is not announced, so the other side sees no block of size zero.
                if (got > 0) ++filled_;
            }
            cv_.notify_all();
            // A short block is the last one, be it the member's end or a failure.
            if (got < capacity_) break;
        }
    } catch (const std::bad_alloc&) {
        // An exception leaving a thread function would end the process, so it becomes a status.
        status_ = {Fault::Memory, 0, ""};
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        // Set after a failure as well; without it next() and crc_loop() would wait for a block
        // that does not come.
        produced_all_ = true;
    }
    cv_.notify_all();
}

void MemberReader::crc_loop() {
    for (std::uint64_t seq = 0;; ++seq) {
        std::size_t slot = seq % kSlots, size;
        {
            std::unique_lock<std::mutex> lk(m_);
            cv_.wait(lk, [&] { return stopping_ || filled_ > seq || produced_all_; });
            // filled_ is tested even when production is over, so blocks finished before the end
            // are still checked.
            if (stopping_ || filled_ <= seq) return;
            size = sizes_[slot];
        }
        // Runs without the lock: the slot cannot be refilled until checked_ moves past it, and the
        // caller may read the same block meanwhile.
        crc_ = crc_of(crc_, slots_[slot].get(), size);
        {
            std::lock_guard<std::mutex> lk(m_);
            ++checked_;
        }
        cv_.notify_all();
    }
}

// Call start() first, as the wait depends on its threads. The data stays valid until the following
// next() or finish(), which gives the block back.
bool MemberReader::next(const unsigned char*& data, std::size_t& size) {
    std::unique_lock<std::mutex> lk(m_);
    if (holding_) {
        holding_ = false;
        ++released_;
        cv_.notify_all();
    }
    cv_.wait(lk, [&] { return stopping_ || filled_ > taken_ || produced_all_; });
    // False covers the member's end, a stop and a failure alike; finish() tells them apart.
    if (stopping_ || filled_ <= taken_) return false;
    const std::size_t slot = taken_ % kSlots;
    data = slots_[slot].get();
    size = sizes_[slot];
    ++taken_;
    holding_ = true;
    return true;
}

// Checks the whole member even if the caller took only part of it. Call it once after start(),
// because joining a thread twice throws.
Status MemberReader::finish() {
    if (started_) {
        {
            std::lock_guard<std::mutex> lk(m_);
            draining_ = true;  // blocks the caller did not take count as given back
            if (holding_) {
                holding_ = false;
                ++released_;
            }
        }
        cv_.notify_all();
        inflater_.join();
        checker_.join();
    } else {
        // The caller stopped after the prefix: the rest is read only to be checked.
        std::unique_ptr<unsigned char[]> scratch(new unsigned char[kInputChunk]);
        while (produced_ < where_.size && status_.ok()) {
            const std::size_t got = produce(scratch.get(), kInputChunk);
            crc_ = crc_of(crc_, scratch.get(), got);
        }
    }
    // The status goes first: data cut short by a read error would also fail the CRC test and hide
    // the real cause.
    if (!status_.ok()) return status_;
    if (crc_ != where_.crc) return {Fault::Crc, 0, ""};
    return {};
}

// ----- writing -----------------------------------------------------------------------------

DosTime dos_now() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    // DOS dates count years from 1980 and cannot express earlier ones.
    const int year = std::max(t.tm_year + 1900, 1980);
    DosTime d;
    // Seven bits of year, four of month, five of day: year 2000, month 3, day 5 gives 20 * 512 + 3
    // * 32 + 5 = 10341.
    d.date = static_cast<std::uint16_t>((year - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    // Seconds are kept in steps of two to fit five bits, so 59 is stored as 29.
    d.time = static_cast<std::uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
    return d;
}

struct MemberWriter::Zstream {
    z_stream s{};
    bool ready = false;
    ~Zstream() {
        if (ready) ::deflateEnd(&s);
    }
};

namespace {

// The local header as zipfile writes it for a member opened with force_zip64: the 32-bit sizes
// say "see the zip64 field", which holds the real ones (zeros until the member is complete).
std::string local_header(const std::string& name, DosTime when, std::uint32_t crc, std::uint64_t size,
                         std::uint64_t compressed) {
    Bytes b;
    b.raw("PK\x03\x04").u8(kZip64Version).u8(0).u16(0).u16(kDeflated).u16(when.time).u16(when.date);
    // The 20 is the length of the extra field: 2 bytes of id, 2 of length and two 8-byte sizes.
    // The header therefore takes 50 bytes plus the name whatever the values are, which lets
    // finish() overwrite it in place.
    b.u32(crc).u32(0xffffffffu).u32(0xffffffffu).u16(static_cast<unsigned>(name.size())).u16(20);
    b.raw(name).u16(1).u16(16).u64(size).u64(compressed);
    return b.s;
}

}  // namespace

// The capacity is held between 1 and kZlibStep so that a full block fits zlib's 32-bit count. If
// setup fails no thread is started: room() then returns null and finish() reports the status.
MemberWriter::MemberWriter(int fd, std::string name, DosTime when, std::size_t capacity)
    : fd_(fd), name_(std::move(name)), when_(when), capacity_(std::min(std::max<std::size_t>(capacity, 1), kZlibStep)) {
    z_ = std::make_unique<Zstream>();
    // zipfile's compressor: the default level, raw deflate, zlib's default memory and strategy.
    const int r = ::deflateInit2(&z_->s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) {
        status_ = {r == Z_MEM_ERROR ? Fault::Memory : Fault::Corrupt, r, ""};
        failed_ = true;
        return;
    }
    z_->ready = true;
    out_.resize(kInputChunk);
    slots_.resize(kSlots);
    sizes_.assign(kSlots, 0);
    // A placeholder that reserves the space, since CRC and sizes are unknown until the data has
    // been compressed.
    const std::string header = local_header(name_, when_, 0, 0, 0);
    if (!write_out(reinterpret_cast<const unsigned char*>(header.data()), header.size())) return;
    deflater_ = std::thread([this] { deflate_loop(); });
}

MemberWriter::~MemberWriter() { stop(); }

void MemberWriter::stop() {
    {
        std::lock_guard<std::mutex> lk(m_);
        closing_ = true;
        failed_ = true;  // whatever is still queued is not compressed any more
    }
    cv_.notify_all();
    if (deflater_.joinable()) deflater_.join();
}

// Used by the constructor, then the deflating thread, then finish() after the join, one after the
// other, so written_ needs no lock. Partial writes continue where they stopped, and a write of
// zero bytes counts as EIO instead of looping.
bool MemberWriter::write_out(const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::pwrite(fd_, p, n, static_cast<off_t>(written_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            status_ = {Fault::Write, r < 0 ? errno : EIO, ""};
            failed_ = true;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
        written_ += static_cast<std::uint64_t>(r);
    }
    return true;
}

// Space for n contiguous bytes, or null for one of two reasons: the writer has failed, or all
// slots are in flight and wait_room() should come before another try.
unsigned char* MemberWriter::room(std::size_t n) {
    // Such a piece would not fit even an empty block, so waiting could not help and the writer
    // fails for good.
    if (n > capacity_) {
        oversize_ = true;
        failed_ = true;
    }
    if (failed_) return nullptr;
    // Pieces are not split: with capacity 100 and 80 used, a piece of 30 sends off the block of 80
    // and starts a new one.
    if (holding_ && used_ + n > capacity_) submit();
    if (!holding_) {
        std::lock_guard<std::mutex> lk(m_);
        if (submitted_ >= done_ + kSlots) return nullptr;
        const std::size_t slot = submitted_ % kSlots;
        if (!slots_[slot]) slots_[slot].reset(new unsigned char[capacity_]);
        holding_ = true;
        used_ = 0;
    }
    return slots_[submitted_ % kSlots].get() + used_;
}

void MemberWriter::wait_room() {
    std::unique_lock<std::mutex> lk(m_);
    // Also wakes on failure, as a failed writer may have no slot to free.
    cv_.wait(lk, [&] { return submitted_ < done_ + kSlots || failed_; });
}

void MemberWriter::submit() {
    {
        std::lock_guard<std::mutex> lk(m_);
        // The size is stored before the count goes up, under the same lock, so the thread finds it
        // in place when it sees the new block.
        sizes_[submitted_ % kSlots] = used_;
        ++submitted_;
        holding_ = false;
        used_ = 0;
    }
    cv_.notify_all();
}

void MemberWriter::deflate_loop() {
    z_stream& s = z_->s;
    for (std::uint64_t seq = 0;; ++seq) {
        const std::size_t slot = seq % kSlots;
        std::size_t size;
        {
            std::unique_lock<std::mutex> lk(m_);
            cv_.wait(lk, [&] { return submitted_ > seq || closing_; });
            // closing_ ends the loop only when nothing is queued, so the blocks submitted before
            // finish() are still compressed.
            if (submitted_ <= seq) break;
            size = sizes_[slot];
        }
        // After a failure the remaining blocks are passed over but still counted as done, which
        // frees their slots and wakes a waiting caller.
        if (!failed_) {
            const unsigned char* p = slots_[slot].get();
            crc_ = crc_of(crc_, p, size);
            size_ += size;
            s.next_in = const_cast<unsigned char*>(p);
            s.avail_in = static_cast<uInt>(size);
            // Input used up is not enough to stop: a completely filled output buffer may mean that
            // zlib holds more, so another round follows. If nothing was left, that round makes
            // zero bytes and its Z_BUF_ERROR is no failure.
            do {
                s.next_out = out_.data();
                s.avail_out = static_cast<uInt>(out_.size());
                if (::deflate(&s, Z_NO_FLUSH) == Z_STREAM_ERROR) {
                    status_ = {Fault::Corrupt, Z_STREAM_ERROR, ""};
                    failed_ = true;
                    break;
                }
                const std::size_t made = out_.size() - s.avail_out;
                compressed_ += made;
                if (!write_out(out_.data(), made)) break;
            } while (s.avail_in > 0 || s.avail_out == 0);
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            ++done_;
        }
        cv_.notify_all();
    }
}

Status MemberWriter::finish() {
    // The last block is usually part full and has to be sent before closing_ is set; an empty one
    // is dropped.
    if (holding_ && used_ > 0) submit();
    holding_ = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        closing_ = true;
    }
    cv_.notify_all();
    if (deflater_.joinable()) deflater_.join();
    // With the thread joined, its status, CRC and counts can be read without the lock.
    if (!status_.ok()) return status_;
    if (oversize_) return {Fault::Memory, 0, "a piece larger than the writer's buffers"};

    z_stream& s = z_->s;
    s.next_in = nullptr;
    s.avail_in = 0;
    int r;
    // Z_FINISH has to be repeated with an emptied buffer until zlib reports the end of the stream.
    do {
        s.next_out = out_.data();
        s.avail_out = static_cast<uInt>(out_.size());
        r = ::deflate(&s, Z_FINISH);
        if (r == Z_STREAM_ERROR) return status_ = {Fault::Corrupt, r, ""};
        const std::size_t made = out_.size() - s.avail_out;
        compressed_ += made;
        if (!write_out(out_.data(), made)) return status_;
    } while (r != Z_STREAM_END);

    // The local header again, now with the CRC and sizes, over the first one (same length).
    const std::string header = local_header(name_, when_, crc_, size_, compressed_);
    for (std::size_t at = 0; at < header.size();) {
        // Uses its own offset from 0, leaving written_ at the end of the compressed data, where
        // the directory goes.
        const ssize_t w = ::pwrite(fd_, header.data() + at, header.size() - at, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return status_ = {Fault::Write, w < 0 ? errno : EIO, ""};
        at += static_cast<std::size_t>(w);
    }

    // The central directory with its one entry, then the end records, as zipfile writes them.
    const std::uint64_t start_dir = written_;
    // The directory entry takes the ZIP64 form only above the limit, unlike the local header,
    // which has it in every case.
    const bool big = size_ > kZip64Limit || compressed_ > kZip64Limit;
    Bytes cd;
    cd.raw("PK\x01\x02").u8(kZip64Version).u8(kUnix).u8(kZip64Version).u8(0).u16(0).u16(kDeflated);
    cd.u16(when_.time).u16(when_.date).u32(crc_);
    cd.u32(big ? 0xffffffffu : static_cast<std::uint32_t>(compressed_));
    cd.u32(big ? 0xffffffffu : static_cast<std::uint32_t>(size_));
    cd.u16(static_cast<unsigned>(name_.size())).u16(big ? 20 : 0).u16(0).u16(0).u16(0).u32(kOwnerReadWrite).u32(0);
    cd.raw(name_);
    if (big) cd.u16(1).u16(16).u64(size_).u64(compressed_);
    const std::uint64_t dir_size = cd.s.size();
    const std::uint64_t end_of_dir = start_dir + dir_size;
    Bytes end;
    if (start_dir > kZip64Limit || dir_size > kZip64Limit) {
        // 44 is the length of the record after its signature and this field: 2 + 2 + 4 + 4 + 4 *
        // 8.
        end.raw("PK\x06\x06").u64(44).u16(kZip64Version).u16(kZip64Version).u32(0).u32(0);
        end.u64(1).u64(1).u64(dir_size).u64(start_dir);
        // The locator points at the ZIP64 end record, which starts right where the directory ends.
        end.raw("PK\x06\x07").u32(0).u64(end_of_dir).u32(1);
    }
    end.raw("PK\x05\x06").u16(0).u16(0).u16(1).u16(1);
    // Values too large for 32 bits become 0xffffffff, which sends readers to the ZIP64 record. A
    // directory starting at 3 GiB gets that record too, yet its true offset still fits here.
    end.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(dir_size, 0xffffffffu)));
    end.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(start_dir, 0xffffffffu))).u16(0);
    const std::string tail = cd.s + end.s;
    if (!write_out(reinterpret_cast<const unsigned char*>(tail.data()), tail.size())) return status_;
    return {};
}

}  // namespace cx::zip

#endif  // CORVEXA_HAVE_ZLIB
