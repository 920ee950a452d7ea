#include "minihost/record_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace minihost {

namespace host = qavx::host;

namespace {

// Converts `n` bytes, appending to `out` from `out_len` on. With `partial_ok`
// an incomplete character at the end stays unconverted (`used` tells how much
// was taken); a null `src` emits the encoder's return to its initial state.
Status convert(iconv_t cd, const char* src, std::size_t n, bool partial_ok, std::vector<char>& out,
               std::size_t& out_len, std::size_t& used) {
  char* in = const_cast<char*>(src);
  std::size_t in_left = n;
  if (out.size() < out_len + n * 4 + 16) out.resize(out_len + n * 4 + 16);
  for (;;) {
    char* o = out.data() + out_len;
    std::size_t o_left = out.size() - out_len;
    const std::size_t r = src == nullptr ? iconv(cd, nullptr, nullptr, &o, &o_left)
                                         : iconv(cd, &in, &in_left, &o, &o_left);
    out_len = static_cast<std::size_t>(o - out.data());
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (errno == EINVAL && partial_ok && in_left < n) break;
    return kFilesConvert;
  }
  used = n - in_left;
  return qavx::kOk;
}

// What a character looks like in the encoding once any mark at the start of a
// stream (a byte-order mark) is behind: the second of two conversions.
std::string encoded_unit(const std::string& encoding, const char* utf8) {
  Iconv cd(encoding.c_str(), "UTF-8");
  if (!cd.ok()) return {};
  std::vector<char> out;
  std::size_t len = 0, used = 0;
  for (int i = 0; i < 2; ++i) {
    len = 0;
    if (convert(cd.get(), utf8, std::strlen(utf8), false, out, len, used) != qavx::kOk) return {};
  }
  return std::string(out.data(), len);
}

}  // namespace

Buffer Spares::take(std::size_t n) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->size() == n) {
      Buffer b = std::move(*it);
      kept_.erase(it);
      return b;
    }
  }
  return Buffer(n);
}
void Spares::give(Buffer&& b) {
  if (b.size() != kBlock && b.size() != kReadBlock) return;
  const auto same = std::count_if(kept_.begin(), kept_.end(), [&](const Buffer& k) { return k.size() == b.size(); });
  if (same < kSparesEach) kept_.push_back(std::move(b));
}


bool RecordFile::configure(bool input, bool output, std::size_t record_length, std::uint32_t recfm,
                           const std::string& enc) {
  can_read = input;
  can_write = output;
  lrecl = record_length;
  format = (recfm & host::kRecfmS) != 0 ? Format::kS : (recfm & host::kRecfmF) != 0 ? Format::kF : Format::kV;
  encoding = enc;
  if (!enc.empty()) {
    if (input) {
      decoder = std::make_unique<Iconv>("UTF-8", enc.c_str());
      if (!decoder->ok()) return false;
    }
    if (output) {
      encoder = std::make_unique<Iconv>(enc.c_str(), "UTF-8");
      if (!encoder->ok()) return false;
    }
    terminator = encoded_unit(enc, "\n");
    blank = encoded_unit(enc, " ");
    if (terminator.empty() || blank.empty()) return false;
  }
  plain_lines = input && format == Format::kV && decoder == nullptr && terminator == "\n";
  plain_lines_out = output && format == Format::kV && encoder == nullptr;
  return true;
}

// Makes `want` bytes available unless the file ends first.
Status RecordFile::fill(std::size_t want) {
  if (in_end - in_pos >= want || eof) return qavx::kOk;
  if (in_pos > 0) {
    std::memmove(in.data(), in.data() + in_pos, in_end - in_pos);
    in_end -= in_pos;
    in_pos = 0;
  }
  if (in.size() < want) {
    Buffer larger = spares->take(std::max(kReadBlock, (want + kBlock - 1) / kBlock * kBlock));
    if (in_end > 0) std::memcpy(larger.data(), in.data(), in_end);
    spares->give(std::move(in));
    in = std::move(larger);
  }
  while (in_end < want && !eof) {
    const ssize_t n = ::read(fd.get(), in.data() + in_end, in.size() - in_end);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return kFilesRead;
    }
    if (n == 0) {
      eof = true;
    } else {
      in_end += static_cast<std::size_t>(n);
    }
  }
  return qavx::kOk;
}

// Hands the buffer to the background writer (made at the first full
// buffer, so a small file makes none); `drain` when the data must be in
// the file before going on.
Status RecordFile::flush(bool drain_after) {
  if (out_len > 0) {
    const std::size_t n = out_len;
    out_len = 0;
    if (failure != qavx::kOk) return failure;
    if (writer == nullptr && !drain_after) {
      try {
        writer = std::make_unique<qavx::BackgroundWriter>(
            [fd = fd.get()](const char* p, std::size_t k) { return qavx::write_all(fd, p, k); });
      } catch (...) {
        // No writer: the buffer is written here.
      }
    }
    if (writer != nullptr) {
      write_failed(writer->put(out.data(), n));
      out.swap(in_flight);  // the block before it is written: it takes the next records
      take_out();
    } else {
      write_failed(qavx::write_all(fd.get(), out.data(), n));
    }
  }
  if (drain_after && writer != nullptr && failure == qavx::kOk) write_failed(writer->drain());
  return failure;
}

// The first failure stays: every later write returns it.
void RecordFile::write_failed(int system_error) {
  if (system_error == 0 || failure != qavx::kOk) return;
  failure = kFilesWrite;
  error = system_error;
}

// A write buffer of the usual size, at the first record and after each handover.
void RecordFile::take_out() {
  if (out.size() < kBlock) out = spares->take(kBlock);
}

Status RecordFile::emit(const char* p, std::size_t n) {
  if (n == 0) return failure;
  wrote = true;
  take_out();
  if (out_len + n > out.size()) {
    if (Status s = flush(); s != qavx::kOk) return s;
  }
  if (n >= out.size()) {
    if (Status s = flush(true); s != qavx::kOk) return s;
    write_failed(qavx::write_all(fd.get(), p, n));
    return failure;
  }
  std::memcpy(out.data() + out_len, p, n);
  out_len += n;
  return failure;
}

// A read-write handle moves between reading and writing the way stdio does:
// unread buffered bytes are given back, unwritten ones flushed.
Status RecordFile::switch_to(LastOp op) {
  if (op == LastOp::kWrite && last == LastOp::kRead) {
    const auto back = static_cast<off_t>(in_end - in_pos);
    if (back > 0 && ::lseek(fd.get(), -back, SEEK_CUR) < 0) {
      error = errno;
      return kFilesRead;
    }
    in_pos = in_end = 0;
    eof = false;
  } else if (op == LastOp::kRead && last == LastOp::kWrite) {
    if (Status s = flush(true); s != qavx::kOk) return s;
  }
  last = op;
  return qavx::kOk;
}

// Where the next record ends: its raw length, the bytes to skip after it
// (the line end), and whether a character may be carried to the next record.
Status RecordFile::next_piece(std::size_t want, std::size_t& n, std::size_t& skip, bool& cut) {
  skip = 0;
  if (format == Format::kV) return next_line(n, skip, cut);
  if (Status s = fill(want); s != qavx::kOk) return s;
  const std::size_t avail = in_end - in_pos;
  if (avail == 0) return qavx::kEndOfData;
  n = std::min(avail, want);
  cut = !(eof && n == avail);
  return qavx::kOk;
}

// A V record: its line up to the line end, or the record length of a longer
// one, whose split is counted once.
Status RecordFile::next_line(std::size_t& n, std::size_t& skip, bool& cut) {
  const std::size_t t = terminator.size();
  const std::size_t span = lrecl + t;
  if (Status s = fill(span); s != qavx::kOk) return s;
  const std::size_t avail = in_end - in_pos;
  if (avail == 0) return qavx::kEndOfData;
  const std::size_t limit = std::min(avail, span);
  const std::size_t found = line_end(in.data() + in_pos, limit);
  if (found < limit) {
    n = found;
    skip = t;
    cut = false;
    in_cut = false;
    ++lines_done;
  } else if (avail > lrecl) {
    n = lrecl;
    cut = true;
    if (!in_cut) {
      ++split_lines;
      if (first_split == 0) first_split = lines_done + 1;
    }
    in_cut = true;
  } else {
    n = avail;  // the last line, without a line end
    cut = false;
    in_cut = false;
    unterminated = true;
  }
  return qavx::kOk;
}

std::size_t RecordFile::line_end(const char* base, std::size_t limit) const {
  const std::size_t t = terminator.size();
  if (t == 1) {
    const void* hit = std::memchr(base, terminator[0], limit);
    return hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : limit;
  }
  // Multi-byte line ends count only on character boundaries.
  for (std::size_t i = 0; i + t <= limit; i += t)
    if (std::memcmp(base + i, terminator.data(), t) == 0) return i;
  return limit;
}

Status RecordFile::read(void** rec, std::int64_t* length) {
  if (rec == nullptr || length == nullptr) return kFilesBadArgument;
  if (!can_read) return kFilesNotInput;
  if (Status s = switch_to(LastOp::kRead); s != qavx::kOk) return s;
  std::size_t want = lrecl;
  if (format == Format::kS && *length > 0 && static_cast<std::uint64_t>(*length) < lrecl) {
    want = static_cast<std::size_t>(*length);
  }
  std::size_t n = 0, skip = 0;
  bool cut = false;
  if (Status s = next_piece(want, n, skip, cut); s != qavx::kOk) return s;
  const char* raw = in.data() + in_pos;
  if (decoder == nullptr) {
    in_pos += n + skip;
    *rec = const_cast<char*>(raw);
    *length = static_cast<std::int64_t>(n);
    return qavx::kOk;
  }
  std::size_t len = 0, used = 0;
  if (Status s = convert(decoder->get(), raw, n, cut, record, len, used); s != qavx::kOk) return s;
  in_pos += used == n ? n + skip : used;  // an incomplete character starts the next piece
  *rec = record.data();
  *length = static_cast<std::int64_t>(len);
  return qavx::kOk;
}

Status RecordFile::write(const void* rec, std::int64_t length) {
  if (!can_write) return kFilesNotOutput;
  if (length < 0 || (length > 0 && rec == nullptr)) return kFilesBadArgument;
  if (failure != qavx::kOk) return failure;
  if (Status s = switch_to(LastOp::kWrite); s != qavx::kOk) return s;
  const char* p = static_cast<const char*>(rec);
  auto n = static_cast<std::size_t>(length);

  if (write_buffered_line(p, n)) return qavx::kOk;
  if (encoder != nullptr) {
    std::size_t len = 0, used = 0;
    if (format == Format::kS) {
      // A stream may cut a character in two: keep its start for the next write.
      pending.append(p, n);
      if (Status s = convert(encoder->get(), pending.data(), pending.size(), true, scratch, len, used);
          s != qavx::kOk) {
        return s;
      }
      pending.erase(0, used);
    } else {
      if (Status s = convert(encoder->get(), p, n, false, scratch, len, used); s != qavx::kOk) return s;
      if (format == Format::kV) {
        if (Status s = convert(encoder->get(), "\n", 1, false, scratch, len, used); s != qavx::kOk) return s;
      }
    }
    p = scratch.data();
    n = len;
  }

  if (format == Format::kF) {
    if (n > lrecl) return kFilesTooLong;
    const std::size_t gap = lrecl - n;
    if (gap % blank.size() != 0) return kFilesPadding;
    if (Status s = emit(p, n); s != qavx::kOk) return s;
    return pad(gap);
  }
  if (Status s = emit(p, n); s != qavx::kOk) return s;
  if (format == Format::kV && encoder == nullptr) return emit("\n", 1);
  return failure;
}

// Fills `gap` bytes (a whole number of blanks) straight into the buffer.
Status RecordFile::pad(std::size_t gap) {
  if (gap == 0) return failure;
  wrote = true;
  take_out();
  const std::size_t b = blank.size();
  while (gap > 0) {
    if (out.size() - out_len < b) {
      if (Status s = flush(); s != qavx::kOk) return s;
    }
    const std::size_t k = std::min(gap, (out.size() - out_len) / b * b);
    char* dst = out.data() + out_len;
    if (b == 1) {
      std::memset(dst, blank[0], k);
    } else {
      for (std::size_t i = 0; i < k; i += b) std::memcpy(dst + i, blank.data(), b);
    }
    out_len += k;
    gap -= k;
  }
  return failure;
}

Status RecordFile::finish() {
  Status status = qavx::kOk;
  if (can_write) {
    if (encoder != nullptr && !pending.empty()) status = kFilesConvert;
    if (encoder != nullptr && wrote) {
      std::size_t len = 0, used = 0;
      if (convert(encoder->get(), nullptr, 0, false, scratch, len, used) == qavx::kOk) {
        const Status s = emit(scratch.data(), len);
        if (status == qavx::kOk) status = s;
      }
    }
    const Status s = flush(true);
    if (status == qavx::kOk) status = s;
  }
  writer.reset();  // it writes what it holds first
  spares->give(std::move(in_flight));
  spares->give(std::move(in));
  spares->give(std::move(out));
  if (!fd.close() && status == qavx::kOk) {
    error = errno;
    status = kFilesClose;
  }
  return status;
}

}  // namespace minihost
