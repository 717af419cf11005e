// The structure scan's reading of bytes: the numbers of the encoding, and a
// DCMTK stream read strictly forward within a bound. Inline: the scan asks
// for a few bytes at a time, several times for each element of a file.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace obscurion::scan {

inline constexpr Uint32 UndefinedLength = 0xFFFFFFFF;
inline constexpr std::uint64_t NoEnd = ~std::uint64_t{0};
inline constexpr Uint16 ItemGroup = 0xFFFE;
inline constexpr Uint16 ItemElement = 0xE000;
inline constexpr Uint16 ItemDelimitation = 0xE00D;
inline constexpr Uint16 SequenceDelimitation = 0xE0DD;

// How the elements of a level are encoded.
struct Encoding {
    bool explicitVR = true;
    bool bigEndian = false;
    bool operator==(const Encoding&) const = default;
};

inline Encoding encodingOf(E_TransferSyntax xfer) {
    const DcmXfer x(xfer);
    return {x.isExplicitVR(), x.getByteOrder() == EBO_BigEndian};
}

inline Uint16 get16(const Uint8* p, bool bigEndian) {
    return static_cast<Uint16>(bigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

inline Uint32 get32(const Uint8* p, bool bigEndian) {
    return bigEndian ? Uint32{p[0]} << 24 | Uint32{p[1]} << 16 | Uint32{p[2]} << 8 | p[3]
                     : Uint32{p[3]} << 24 | Uint32{p[2]} << 16 | Uint32{p[1]} << 8 | p[0];
}

// Reads a DCMTK stream strictly forward (but for short looks ahead), with
// positions counted in the file or, past a compression filter, in the
// inflated data, and never past a bound where one is set.
class Input {
  public:
    Input(DcmInputStream& stream, std::uint64_t base) : stream_(stream), base_(base) {}

    void setBound(std::uint64_t bound) { bound_ = bound; }
    // Whether `count` bytes from here stay within the bound.
    bool fits(std::uint64_t count) const { return bound_ == NoEnd || position() + count <= bound_; }

    // Exactly `count` bytes, or false (having read nothing when the bound
    // is in the way) at the end of the data.
    bool read(void* to, std::size_t count) {
        if (bound_ != NoEnd && position() + count > bound_) return false;
        auto* bytes = static_cast<Uint8*>(to);
        std::size_t got = 0;
        while (got < count) {
            const offile_off_t n =
                stream_.read(bytes + got, static_cast<offile_off_t>(count - got));
            if (n <= 0 && (stream_.eos() || stream_.avail() <= 0 || ++idle_ > 1)) return false;
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                idle_ = 0;
            }
        }
        return true;
    }

    bool skip(std::uint64_t count) {
        if (bound_ != NoEnd && position() + count > bound_) return false;
        // DCMTK's file stream seeks to skip, a call to the system each time;
        // short values are read past instead, from its buffer.
        if (count <= sizeof scratch_) return read(scratch_, static_cast<std::size_t>(count));
        while (count > 0) {
            const offile_off_t n = stream_.skip(
                static_cast<offile_off_t>(std::min<std::uint64_t>(count, std::uint64_t{1} << 40)));
            if (n <= 0 && (stream_.eos() || stream_.avail() <= 0 || ++idle_ > 1)) return false;
            if (n > 0) {
                count -= static_cast<std::uint64_t>(n);
                idle_ = 0;
            }
        }
        return true;
    }

    // Up to `count` bytes that follow, left in the stream.
    std::size_t peek(Uint8* to, std::size_t count) {
        if (bound_ != NoEnd) count = std::min<std::uint64_t>(count, bound_ - position());
        stream_.mark();
        std::size_t got = 0;
        while (got < count) {
            const offile_off_t n = stream_.read(to + got, static_cast<offile_off_t>(count - got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        stream_.putback();
        return got;
    }

    std::uint64_t position() const { return base_ + static_cast<std::uint64_t>(stream_.tell()); }
    // Whether the data has come to its proper end (rather than being cut).
    bool atEnd() { return stream_.eos(); }

  private:
    DcmInputStream& stream_;
    std::uint64_t base_;
    std::uint64_t bound_ = NoEnd;
    int idle_ = 0;
    Uint8 scratch_[4096];
};

}  // namespace obscurion::scan
