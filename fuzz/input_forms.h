// Turns fuzz input into the forms a reader meets: the bytes as they are, or
// wrapped in gzip (whole, cut short, damaged, or as several members followed
// by junk).
#ifndef QUOBREL_FUZZ_INPUT_FORMS_H
#define QUOBREL_FUZZ_INPUT_FORMS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>
#include <zlib.h>

inline std::string gzip_member(const std::uint8_t* data, std::size_t size, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, size) + 32, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The member with a header CRC (FHCRC), right or one bit wrong.
inline std::string with_header_crc(const std::string& gz, bool right) {
  std::string header = gz.substr(0, 10);
  header[3] = static_cast<char>(header[3] | 0x02);
  unsigned crc = static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(header.data()), 10)) & 0xffff;
  if (!right) crc ^= 1;
  header += static_cast<char>(crc & 0xff);
  header += static_cast<char>(crc >> 8);
  return header + gz.substr(10);
}

// form selects the shape; the rest of it picks a position for cuts and damage.
inline std::string shape_input(std::uint8_t form, const std::uint8_t* data, std::size_t size) {
  const std::size_t where = (form / 11) * 32 / 24;
  switch (form % 11) {
    case 0:
    case 1:
      return std::string(reinterpret_cast<const char*>(data), size);
    case 2:
      return gzip_member(data, size, 6);
    case 3: {  // cut short
      std::string gz = gzip_member(data, size, 1);
      gz.resize(gz.size() * where / 32);
      return gz;
    }
    case 4: {  // one byte damaged
      std::string gz = gzip_member(data, size, 6);
      gz[gz.size() * where / 32] ^= static_cast<char>(0x5a);
      return gz;
    }
    case 5: {  // two members
      const std::size_t split = size * where / 32;
      return gzip_member(data, split, 6) + gzip_member(data + split, size - split, 0);
    }
    case 6:  // a member and junk
      return gzip_member(data, size, 9) + std::string("junk after the member");
    case 7: {  // the trailer missing
      std::string gz = gzip_member(data, size, 6);
      gz.resize(gz.size() - 8);
      return gz;
    }
    case 8:
      return with_header_crc(gzip_member(data, size, 6), true);
    case 9:
      return with_header_crc(gzip_member(data, size, 6), false);
    default:  // zeros after the member
      return gzip_member(data, size, 6) + std::string(where * 8 + 1, '\0');
  }
}

// A file holding the shaped input, removed when done.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir ? dir : "/tmp") + "/quobrel-fuzz-XXXXXX";
    const int fd = mkstemp(&path_[0]);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

#endif
