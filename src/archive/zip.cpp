/*
 * Packs a folder into a zip archive, compressing on several threads while the output keeps the
 * order of the walk. A reader thread cuts each file into pieces and puts each piece both in the
 * ordered queue of Line and in the Pool. The calling thread takes a piece from the front of that
 * queue once it is compressed and hands the finished Deflate data to minizip, which writes through
 * Stream to the caller's descriptor. The lock of Line guards the hand-over between the three
 * sides, and its cap bounds the pieces waiting there. A failed write stops the reader; a failed
 * read lets the writer drain what is queued first.
 */
#include "archive/zip.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "archive/tree.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"

namespace mavol::archive {

using files::Fd;

// Counts the processors the affinity mask allows, which can be fewer than the machine has. If the
// mask cannot be read, the fallback may answer 0 for unknown, hence the lower bound of 1.
unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The archive file as minizip sees it: writes gather in a buffer that minizip's seeks back to a
// local header (to fill in its CRC and sizes) usually land inside, so an entry costs no extra
// system calls.
struct Stream {
  // Stays the caller's: streamClose flushes but does not close it. Writes go to absolute offsets,
  // so the archive starts at offset 0 of the file.
  int fd;
  std::vector<char> buf = std::vector<char>(size_t{1} << 20);
  uint64_t bufStart = 0;  // file offset of buf[0]
  // How many bytes from buf[0] on wait to be written.
  size_t bufLen = 0;
  // Where minizip's next write goes; after a seek it may lie before the end of the buffered data.
  uint64_t pos = 0;
  uint64_t end = 0;  // bytes on disk
  // The errno of a failed write. Once set, write takes no more data, and writeError reports it in
  // place of minizip's own code.
  int err = 0;

  bool writeAt(const char* data, size_t n, uint64_t at) {
    for (size_t done = 0; done < n;) {
      ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(at + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    // A maximum, because rewriting an earlier header must not move the known end back.
    end = std::max(end, at + n);
    return true;
  }
  bool flush() {
    if (bufLen && !writeAt(buf.data(), bufLen, bufStart)) return false;
    bufLen = 0;
    return true;
  }
  size_t write(const char* data, size_t n) {
    if (err) return 0;
    // The write must start within the buffered bytes or right behind them, as a gap would put
    // stale bytes in the file. With bufStart 1000 and bufLen 500, 12 bytes at pos 1014 land at
    // index 14 and bufLen stays 500; at pos 1500 they append and bufLen becomes 512.
    if (pos >= bufStart && pos <= bufStart + bufLen && pos - bufStart + n <= buf.size()) {
      std::memcpy(buf.data() + (pos - bufStart), data, n);
      bufLen = std::max(bufLen, static_cast<size_t>(pos - bufStart + n));
      pos += n;
      return n;
    }
    if (!flush()) return 0;
    // Data larger than the buffer goes straight to the file. The buffer is already flushed, so
    // moving bufStart behind that data lets the next write gather there.
    if (n > buf.size()) {
      if (!writeAt(data, n, pos)) return 0;
      pos += n;
      bufStart = pos;
      return n;
    }
    bufStart = pos;
    std::memcpy(buf.data(), data, n);
    bufLen = n;
    pos += n;
    return n;
  }
};

// The opaque pointer is the Stream itself, and minizip passes it back to the other callbacks as
// the open file.
voidpf streamOpen(voidpf opaque, const void*, int) { return opaque; }
uLong streamRead(voidpf, voidpf, void*, uLong) { return 0; }
uLong streamWrite(voidpf, voidpf s, const void* buf, uLong n) {
  return static_cast<Stream*>(s)->write(static_cast<const char*>(buf), n);
}
ZPOS64_T streamTell(voidpf, voidpf s) { return static_cast<Stream*>(s)->pos; }
// Moves pos only; the next write decides whether the buffer must be flushed for it.
long streamSeek(voidpf, voidpf s, ZPOS64_T off, int origin) {
  auto* st = static_cast<Stream*>(s);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: st->pos = off; break;
    case ZLIB_FILEFUNC_SEEK_CUR: st->pos += off; break;
    // The end may still be in the buffer, so the disk alone does not tell it.
    case ZLIB_FILEFUNC_SEEK_END: st->pos = std::max(st->end, st->bufStart + st->bufLen) + off; break;
    default: return -1;
  }
  return 0;
}
int streamClose(voidpf, voidpf s) {
  auto* st = static_cast<Stream*>(s);
  return st->flush() && !st->err ? 0 : -1;
}
int streamError(voidpf, voidpf s) { return static_cast<Stream*>(s)->err; }

// A fixed set of threads working through a queue; the destructor finishes what was queued.
class Pool {
 public:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Checked after the wait, so a stopping pool still runs down its queue before its threads
        // leave.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so the other threads can take tasks meanwhile.
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One compression task: a whole small file, or one chunk of a large one.
struct Piece {
  std::string name;  // on the first piece of a file
  bool first = false, last = false, zip64 = false;
  uint64_t fileSize = 0;  // on the last piece
  std::string in, dict;   // the data, and the 32 KiB before it in the file
  // Kept apart because compress frees in, while the writer still needs the length to combine the
  // CRCs.
  size_t inLen = 0;
  std::string out;
  uLong crc = 0;
  std::string error;
  // Guarded by Line::mu; once it is set, the writer may read the results.
  bool done = false;
};

// The furthest back a Deflate match can reach, so a longer dictionary would gain nothing.
constexpr size_t kWindow = 32 * 1024;

struct Deflater {
  z_stream z{};
  bool ready = false;
  // Negative window bits give raw Deflate without a zlib header, as a zip entry needs.
  Deflater() { ready = deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

// Raw Deflate of the piece: the last piece of a file ends the stream, the others end on a byte
// boundary (a sync flush) so that the next piece's output follows on directly.
void compress(Piece& p) {
  // One per worker thread, reset for each piece, which saves allocating zlib's state each time.
  thread_local Deflater d;
  if (!d.ready || deflateReset(&d.z) != Z_OK) {
    p.error = "deflate: out of memory";
    return;
  }
  z_stream& z = d.z;
  // Lets matches reach into the piece before. Its plain bytes precede this output when the file is
  // unpacked, so pieces can be compressed side by side without losing those matches.
  if (!p.dict.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(p.dict.data()),
                         static_cast<uInt>(p.dict.size()));
  p.inLen = p.in.size();
  p.crc = crc32_z(0, reinterpret_cast<const Bytef*>(p.in.data()), p.in.size());
  p.out.resize(deflateBound(&z, static_cast<uLong>(p.in.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(p.in.data());
  z.avail_in = static_cast<uInt>(p.in.size());
  const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t written = 0;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(p.out.data() + written);
    z.avail_out = static_cast<uInt>(p.out.size() - written);
    int r = deflate(&z, flush);
    written = p.out.size() - z.avail_out;
    // A finished stream says so itself. A sync flush is complete only if output space is left
    // over; with none left more may be pending, so the buffer doubles and the loop goes on.
    if (r == Z_STREAM_END || (flush == Z_SYNC_FLUSH && r == Z_OK && z.avail_out > 0)) break;
    if (r != Z_OK && r != Z_BUF_ERROR) {
      p.error = fmt::format("deflate: error {}", r);
      return;
    }
    p.out.resize(p.out.size() * 2);
  }
  p.out.resize(written);
  // Swapping gives the memory back at once, since a finished piece may wait behind a slower one.
  std::string().swap(p.in);
  std::string().swap(p.dict);
}

// What the reading thread and the writer share.
struct Line {
  std::mutex mu;
  // Shared by the reader waiting for room and the writer waiting for the front piece, hence
  // notify_all throughout.
  std::condition_variable cv;
  std::deque<std::shared_ptr<Piece>> queue;  // in walk order
  size_t cap = 0;
  bool readerDone = false;
  bool stop = false;
};

// A result shorter than want means the file ended early; the caller closes the entry there.
Status readAll(int fd, std::string& out, size_t want, std::string_view shown) {
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("read", shown, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return ok();
}

// Plain ASCII reads the same with or without the flag, and a name that is not valid UTF-8 must not
// claim to be.
bool needsUtf8Flag(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
         utf8::valid(name);
}

// Sizes at which an entry needs Zip64 fields, with room for Deflate's worst-case growth.
constexpr uint64_t kZip64From = 0xFFFFFFFFull - (0xFFFFFFFFull >> 10) - 1024;

}  // namespace

Result<ZipStats> zipDir(const std::string& folder, int fd, const std::string& shownArchive,
                        unsigned threads, std::stop_token stop) {
  auto root = files::openFolder(folder);
  if (!root) return fail(root.error());
  return zipDir(root->get(), folder, fd, shownArchive, threads, std::move(stop));
}

Result<ZipStats> zipDir(int folderFd, const std::string& shownFolder, int fd, const std::string& shownArchive,
                        unsigned threads, std::stop_token stop) {
  auto root = reopenFolder(folderFd, shownFolder);
  if (!root) return fail(root.error());
  // Links are resolved by the folder's magic link: beneath the folder open here.
  const std::string folder = files::heldPath(root->get());
  auto realRoot = realFolder(folder, shownFolder);
  if (!realRoot) return fail(realRoot.error());
  if (threads == 0) threads = usableCores();

  Stream stream{fd};
  zlib_filefunc64_def io{streamOpen, streamRead, streamWrite, streamTell,
                         streamSeek, streamClose, streamError, &stream};
  zipFile zf = zipOpen2_64(shownArchive.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  if (!zf) return fail("create " + shownArchive + ": cannot start the zip writer");
  auto writeError = [&](int code) {
    if (stream.err) return Error(files::errnoText("write", shownArchive, stream.err));
    return Error(fmt::format("write {}: zip error {}", shownArchive, code));
  };

  ZipStats stats;
  Line line;
  // With 8 threads, at most 36 pieces are queued, which keeps the workers busy while bounding the
  // memory.
  line.cap = 4 * size_t{threads} + 4;
  Status readStatus = ok();
  {
    // Declared before the reader, so it is destroyed after the reader has been joined and can
    // submit nothing more. Line lives outside this block because the last tasks still lock it.
    Pool pool(threads);
    auto push = [&](std::shared_ptr<Piece> p) -> Status {
      {
        std::unique_lock lock(line.mu);
        line.cv.wait(lock, [&] { return line.queue.size() < line.cap || line.stop; });
        if (line.stop) return fail("stopped");
        // Queued before it is submitted, and by the reader alone, so the queue has the walk's
        // order whichever piece is compressed first.
        line.queue.push_back(p);
      }
      pool.submit([p, &line] {
        compress(*p);
        std::lock_guard lock(line.mu);
        p->done = true;
        line.cv.notify_all();
      });
      return ok();
    };

    std::jthread reader([&] {
      readStatus = walk(root->get(), shownFolder, [&](const WalkEntry& e) -> Result<bool> {
        if (isStagingName(e.name)) return false;
        if (S_ISDIR(e.st.st_mode)) return true;
        auto src = openSource(*realRoot, folder, e);
        if (!src) return fail(src.error());
        // The reader touches only skippedLinks and the writer only entries, so stats needs no
        // lock.
        if (src->leadsOut) stats.skippedLinks.push_back(e.rel);
        if (!src->fd) return false;
        // Asked of the opened file, as the walk's information describes the link itself when the
        // entry is one.
        struct stat st;
        if (::fstat(src->fd.get(), &st) != 0) return fail(files::errnoText("stat", e.rel, errno));
        // A file that grows meanwhile is taken up to the size it had here.
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        std::string tail;
        uint64_t total = 0;
        // Runs at least once, so an empty file still gives one piece that is both first and last.
        for (bool first = true;; first = false) {
          if (stop.stop_requested()) return fail(std::string(kStopped));
          auto p = std::make_shared<Piece>();
          const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, size - total));
          if (auto r = readAll(src->fd.get(), p->in, want, e.rel); !r) return fail(r.error());
          total += p->in.size();
          p->first = first;
          if (first) p->name = e.rel;
          // The limit works out to 4290771968 bytes, about 4 MiB below what 32 bits hold. It is
          // decided from the size up front because the local header is written before the data.
          p->zip64 = size >= kZip64From;
          // A short read means the file shrank. If 500 bytes were expected and 300 came, the entry
          // ends there with a fileSize of 300.
          p->last = total >= size || p->in.size() < want;
          p->fileSize = total;
          p->dict = tail;
          if (!p->last) {
            if (p->in.size() >= kWindow) {
              tail.assign(p->in, p->in.size() - kWindow, kWindow);
            } else {
              tail += p->in;
              // Pieces smaller than the window add up: a tail of 30 KiB and a piece of 10 KiB make
              // 40, of which the first 8 are dropped.
              if (tail.size() > kWindow) tail.erase(0, tail.size() - kWindow);
            }
          }
          const bool last = p->last;
          if (auto r = push(std::move(p)); !r) return fail(r.error());
          if (last) break;
        }
        return false;
      });
      // Reached after a failed walk too; without it the writer would wait forever on an empty
      // queue.
      std::lock_guard lock(line.mu);
      line.readerDone = true;
      line.cv.notify_all();
    });

    // The writer: pieces in walk order, each as soon as it is compressed.
    Status writeStatus = ok();
    uLong crc = 0;
    while (true) {
      std::shared_ptr<Piece> p;
      {
        std::unique_lock lock(line.mu);
        line.cv.wait(lock, [&] {
          // Only the front piece counts; finished ones behind it wait their turn.
          return (!line.queue.empty() && line.queue.front()->done) ||
                 (line.queue.empty() && line.readerDone);
        });
        if (line.queue.empty()) break;
        p = std::move(line.queue.front());
        line.queue.pop_front();
      }
      // Wakes the reader if it was waiting for room in the queue.
      line.cv.notify_all();
      if (!p->error.empty()) {
        writeStatus = fail(p->error);
        break;
      }
      if (p->first) {
        const uLong flags = needsUtf8Flag(p->name) ? 0x800 : 0;
        // Opened in raw mode: minizip stores the data as given and learns the size and CRC when
        // the entry is closed.
        int r = zipOpenNewFileInZip4_64(zf, p->name.c_str(), nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, Z_DEFLATED, 6, 1, -MAX_WBITS, 8,
                                        Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags, p->zip64);
        if (r != ZIP_OK) {
          writeStatus = fail(writeError(r));
          break;
        }
        crc = p->crc;
      } else {
        // Gives the CRC of the file so far from the CRCs of both parts and the length of the
        // second, without reading the data again.
        crc = crc32_combine64(crc, p->crc, static_cast<z_off64_t>(p->inLen));
      }
      if (!p->out.empty()) {
        int r = zipWriteInFileInZip(zf, p->out.data(), static_cast<unsigned>(p->out.size()));
        if (r != ZIP_OK) {
          writeStatus = fail(writeError(r));
          break;
        }
      }
      if (p->last) {
        int r = zipCloseFileInZipRaw64(zf, p->fileSize, crc);
        if (r != ZIP_OK) {
          writeStatus = fail(writeError(r));
          break;
        }
        ++stats.entries;
      }
    }
    if (!writeStatus) {
      {
        std::lock_guard lock(line.mu);
        // Releases a reader blocked on a full queue, which the join below would otherwise wait for
        // without end.
        line.stop = true;
      }
      line.cv.notify_all();
      reader.join();
      zipClose(zf, nullptr);
      return fail(writeStatus.error());
    }
  }
  // The reader has been joined by the end of the block, so readStatus can be read without the
  // lock. Closing comes first in any case, since it also frees the zip writer; a read error is
  // then reported ahead of a closing error.
  const int closed = zipClose(zf, nullptr);
  if (!readStatus) return fail(readStatus.error());
  if (closed != ZIP_OK) return fail(writeError(closed));
  return stats;
}

}  // namespace mavol::archive
