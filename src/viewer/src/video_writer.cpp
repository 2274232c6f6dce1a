#include "tovrel/viewer/video_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/viewer/rgb.hpp"

namespace tovrel::viewer::record {

namespace {

using Bytes = std::vector<std::uint8_t>;

}  // namespace

// ---- the output file

// Named rather than file-local: it is a member of VideoWriter::Impl.
namespace output_file {

// A file written through an 8 KiB buffer, with positioned writes for the
// patch at the end.
class OutputFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  OutputFile() = default;
  explicit OutputFile(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile& operator=(OutputFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  ~OutputFile() { close(); }

  tl::expected<void, Error> write(std::span<const std::uint8_t> data) {
    if (buf_.size() + data.size() > kBufferSize) TOVREL_TRY(flush());
    if (data.size() >= kBufferSize) return write_all(data.data(), data.size(), -1);
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }

  tl::expected<void, Error> flush() {
    if (buf_.empty()) return {};
    auto r = write_all(buf_.data(), buf_.size(), -1);
    buf_.clear();
    return r;
  }

  tl::expected<void, Error> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    TOVREL_TRY(flush());
    return write_all(data.data(), data.size(), static_cast<off_t>(offset));
  }

  tl::expected<void, Error> sync() {
    if (::fsync(fd_) != 0) return tl::unexpected(Error::from_errno(errno));
    return {};
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Writes everything, at `offset` when it is not negative (else at the
  // current position), retrying interrupted and partial writes.
  tl::expected<void, Error> write_all(const std::uint8_t* p, std::size_t n, off_t offset) {
    while (n > 0) {
      const ssize_t w = offset >= 0 ? ::pwrite(fd_, p, n, offset) : ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(Error::from_errno(errno));
      }
      if (w == 0) return tl::unexpected(Error::from_errno(EIO));
      p += w;
      n -= static_cast<std::size_t>(w);
      if (offset >= 0) offset += w;
    }
    return {};
  }

  int fd_ = -1;
  Bytes buf_;
};

}  // namespace output_file

using output_file::OutputFile;

namespace {

// ---- file names

std::atomic<std::uint64_t> g_temp_counter{0};

// Links followed from one path at most, as the system's own limit.
constexpr int kMaxSymlinkHops = 40;

// Where a recording to `target` lands: `target` itself, or the file that a
// symbolic link there names (followed as opening the path would follow it,
// to a file still missing too), so that the link stays and the file it names
// gets the recording. A relative `target` is taken in the working folder of
// this moment: the temporary file is moved onto its name, or removed, when
// the recording ends, and the program may have changed folder by then.
tl::expected<std::string, Error> destination_of(std::string target) {
  namespace fs = std::filesystem;
  if (target.empty()) return tl::unexpected(Error::from_errno(ENOENT));
  // The system would silently cut the name at a NUL byte.
  if (target.find('\0') != std::string::npos) return tl::unexpected(Error::from_errno(EINVAL));
  if (target.front() != '/') {
    std::error_code ec;
    const fs::path folder = fs::current_path(ec);
    if (ec) return tl::unexpected(Error::from_errno(ec.value()));
    target = (folder / target).string();
  }
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    if (hops == kMaxSymlinkHops) return tl::unexpected(Error::from_errno(ELOOP));
    std::error_code ec;
    const fs::path link = fs::read_symlink(target, ec);
    if (ec) return tl::unexpected(Error::from_errno(ec.value()));
    target = link.is_absolute() ? link.string() : (fs::path(target).parent_path() / link).string();
  }
}

// Opens what the recording is written to: the temporary file beside `target`
// (".{name}.{pid}-{n}.part"), with its path; or,
// when `target` is something other than a file (a device such as /dev/null,
// a pipe), `target` itself with no temporary path: renaming a file onto it
// would replace the device node or the pipe with a plain file.
tl::expected<std::pair<int, std::string>, Error> open_output(const std::string& target) {
  namespace fs = std::filesystem;
  const fs::path path(target);
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return tl::unexpected(Error::from_errno(EISDIR));
  struct stat st {};
  bool replaces_file = false;
  if (::stat(target.c_str(), &st) == 0) {
    replaces_file = S_ISREG(st.st_mode);
    if (S_ISDIR(st.st_mode)) return tl::unexpected(Error::from_errno(EISDIR));
    // A file this process may not write (write-protected, or another user's in a folder of
    // ours) is refused as opening it for writing would refuse it: the rename at the end needs
    // only the folder, and would replace it.
    if (replaces_file && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
      return tl::unexpected(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) {
      // Without a reader a pipe refuses at once rather than blocking the open.
      const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return tl::unexpected(Error::from_errno(errno));
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int err = errno;
        ::close(fd);
        return tl::unexpected(Error::from_errno(err));
      }
      return std::pair<int, std::string>{fd, std::string()};
    }
  }
  // A name or path the system cannot hold would be refused only by the rename
  // at the end, after the whole recording: refuse it now, as opening it would.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (target.size() >= PATH_MAX ||
      (name_max > 0 && name.string().size() > static_cast<std::size_t>(name_max))) {
    return tl::unexpected(Error::from_errno(ENAMETOOLONG));
  }
  // A long target name is cut so that the temporary name stays within the
  // system's limit of 255 bytes.
  const std::string stem = name.string().substr(0, 200);
  // A new file gets 0666 before the umask. A recording over an existing file
  // keeps that file's permission bits: the temporary file is created with
  // them (the umask can only narrow them, so the recording is never more
  // readable than the file it replaces while it is written) and then set to
  // them exactly.
  const mode_t kept = st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
  for (int attempt = 0;; ++attempt) {
    const fs::path temp =
        path.parent_path() / fmt::format(".{}.{}-{}.part", stem, ::getpid(), g_temp_counter++);
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaces_file ? kept : 0666);
    if (fd >= 0) {
      if (replaces_file && ::fchmod(fd, kept) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return tl::unexpected(Error::from_errno(err));
      }
      return std::pair<int, std::string>{fd, temp.string()};
    }
    if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
    return tl::unexpected(Error::from_errno(errno));
  }
}

constexpr std::uint32_t kMaxIdleAnswersAfterFlush = 100'000;

}  // namespace

// ---- colour conversion

void rgb_to_i420(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                 std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  const std::uint32_t ew = width & ~1u;
  const std::uint32_t eh = height & ~1u;
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  for (std::uint32_t row = 0; row < eh; ++row) {
    const std::uint8_t* p = rgb.data() + row * stride;
    std::uint8_t* out = y.data() + static_cast<std::size_t>(row) * ew;
    for (std::uint32_t x = 0; x < ew; ++x, p += 3) {
      const int r = p[0], g = p[1], b = p[2];
      out[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  const std::uint32_t cw = width / 2;
  const std::uint32_t ch = height / 2;
  for (std::uint32_t cy = 0; cy < ch; ++cy) {
    const std::uint8_t* top = rgb.data() + static_cast<std::size_t>(2 * cy) * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* uo = u.data() + static_cast<std::size_t>(cy) * cw;
    std::uint8_t* vo = v.data() + static_cast<std::size_t>(cy) * cw;
    for (std::uint32_t cx = 0; cx < cw; ++cx, top += 6, bottom += 6) {
      const int r = (top[0] + top[3] + bottom[0] + bottom[3]) >> 2;
      const int g = (top[1] + top[4] + bottom[1] + bottom[4]) >> 2;
      const int b = (top[2] + top[5] + bottom[2] + bottom[5]) >> 2;
      uo[cx] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      vo[cx] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

// ---- VideoWriter

struct VideoWriter::Impl {
  std::unique_ptr<Av1Encoder> encoder;
  OutputFile out;
  std::string target;
  std::string destination;  // `target`, or the file a symbolic link there names
  std::string temp;
  bool committed = false;
  std::vector<Sample> samples;
  Bytes y, u, v;
  Bytes rgb;  // scratch for 1- and 4-channel frames
  std::uint64_t mdat_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::uint32_t ew = 0;
  std::uint32_t eh = 0;
  bool ended = false;

  ~Impl() {
    out.close();
    if (!committed && !temp.empty()) ::unlink(temp.c_str());
  }
};

VideoWriter::VideoWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoWriter::VideoWriter(VideoWriter&&) noexcept = default;
VideoWriter& VideoWriter::operator=(VideoWriter&&) noexcept = default;
VideoWriter::~VideoWriter() = default;

const std::string& VideoWriter::path() const { return impl_->target; }
const std::string& VideoWriter::temp_path() const { return impl_->temp; }

tl::expected<VideoWriter, Error> VideoWriter::create(std::string_view path, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t fps,
                                                     std::uint8_t quality) {
  return create_with(path, width, height, fps, quality, make_rav1e_encoder);
}

tl::expected<VideoWriter, Error> VideoWriter::create_with(std::string_view path,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t fps, std::uint8_t quality,
                                                          const EncoderFactory& make_encoder) {
  if (width < 2 || height < 2) {
    return tl::unexpected(
        Error::other(fmt::format("frame too small to record: {}x{}", width, height)));
  }
  if (width >= 65536 || height >= 65536) {
    return tl::unexpected(Error::other(
        fmt::format("frame too large to record: {}x{} (max 65535 per side)", width, height)));
  }
  const EncoderConfig config = encoder_config(width, height, fps, quality);
  auto impl = std::make_unique<Impl>();
  impl->encoder = TOVREL_TRY(make_encoder(config));
  impl->target = std::string(path);
  impl->destination = TOVREL_TRY(destination_of(impl->target));
  auto [fd, temp] = TOVREL_TRY(open_output(impl->destination));
  impl->out = OutputFile(fd);
  impl->temp = std::move(temp);

  TOVREL_TRY(impl->out.write(ftyp_box()));
  TOVREL_TRY(impl->out.write(mdat_header(0)));

  impl->width = width;
  impl->height = height;
  impl->fps = config.fps;
  impl->ew = config.width;
  impl->eh = config.height;
  impl->y.assign(static_cast<std::size_t>(impl->ew) * impl->eh, 0);
  impl->u.assign(static_cast<std::size_t>(width / 2) * (height / 2), 0);
  impl->v.assign(impl->u.size(), 0);
  return VideoWriter(std::move(impl));
}

tl::expected<void, Error> VideoWriter::push(std::span<const std::uint8_t> data, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t channels) {
  Impl& s = *impl_;
  if (width != s.width || height != s.height) {
    return tl::unexpected(
        Error::other(fmt::format("frame size changed mid-recording: expected {}x{}, got {}x{}",
                                 s.width, s.height, width, height)));
  }
  std::uint64_t pixels = 0;
  std::uint64_t need = 0;
  const bool overflow =
      __builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &pixels) ||
      __builtin_mul_overflow(pixels, std::uint64_t{channels}, &need);
  if ((channels != 1 && channels != 3 && channels != 4) || overflow || data.size() < need) {
    return tl::unexpected(Error::other("frame is not a 1/3/4-channel HWC image"));
  }
  std::span<const std::uint8_t> rgb = data.first(need);
  if (channels != 3) {
    frame::rgb_from_hwc(data, width, height, channels, s.rgb);  // the frame was checked above
    rgb = s.rgb;
  }
  rgb_to_i420(rgb, width, height, s.y, s.u, s.v);
  const EncoderStatus sent = s.encoder->send_frame(s.y, s.u, s.v);
  if (sent != EncoderStatus::Success) {
    return tl::unexpected(Error::other(fmt::format("rav1e send_frame: {}", status_name(sent))));
  }
  return drain(false);
}

tl::expected<void, Error> VideoWriter::drain(bool flush) {
  Impl& s = *impl_;
  std::uint32_t idle = 0;
  for (;;) {
    EncodedPacket packet;
    const EncoderStatus status = s.encoder->receive(packet);
    switch (status) {
      case EncoderStatus::Success:
        TOVREL_TRY(s.out.write(packet.data));
        s.mdat_bytes += packet.data.size();
        s.samples.push_back(Sample{static_cast<std::uint32_t>(packet.data.size()), packet.key});
        idle = 0;
        break;
      case EncoderStatus::NeedMoreData:
      case EncoderStatus::Encoded:
        if (!flush) return {};
        if (++idle >= kMaxIdleAnswersAfterFlush) {
          return tl::unexpected(Error::other("rav1e did not report completion after flush"));
        }
        break;
      case EncoderStatus::LimitReached:
        return {};
      default:
        return tl::unexpected(Error::other(fmt::format("rav1e receive: {}", status_name(status))));
    }
  }
}

tl::expected<Stats, Error> VideoWriter::finish() && {
  // Consumed whatever the outcome: released on return, and an unfinished
  // file is removed with it.
  VideoWriter self(std::move(*this));
  Impl& s = *self.impl_;
  if (!s.ended) {
    s.ended = true;
    (void)s.encoder->send_end();  // a refusal shows up while draining
  }
  TOVREL_TRY(self.drain(true));
  if (s.samples.empty()) return tl::unexpected(Error::other("no frames were recorded"));

  const std::vector<std::uint8_t> config = s.encoder->codec_config();
  TOVREL_TRY(s.out.write(moov_box(TrackDescription{s.samples, s.ew, s.eh, s.fps, config})));
  std::array<std::uint8_t, 8> size{};
  const std::uint64_t mdat_size = kMdatHeaderSize + s.mdat_bytes;
  for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(mdat_size >> (56 - 8 * i));
  TOVREL_TRY(s.out.write_at(kMdatLargeSizeOffset, size));
  if (!s.temp.empty()) {  // a device or pipe was written in place
    TOVREL_TRY(s.out.sync());
    s.out.close();
    if (::rename(s.temp.c_str(), s.destination.c_str()) != 0)
      return tl::unexpected(Error::from_errno(errno));
  }
  s.out.close();
  s.committed = true;
  return Stats{static_cast<std::uint32_t>(s.samples.size()), s.ew, s.eh};
}

}  // namespace tovrel::viewer::record
