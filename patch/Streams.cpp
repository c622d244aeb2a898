/*
 * Codes and decodes a patch's streams with liblzma's raw LZMA2 filter. That filter carries no
 * container or dictionary size of its own, so the size recorded in StreamInfo or the manifest
 * block must be used again to decode. EncodeStream and the manifest block code a whole buffer at
 * once. StreamWriter keeps a stream in memory up to kWhole bytes, then codes it incrementally into
 * a spill file, optionally fed by its own thread through a bounded queue; the call order is Write,
 * Finish, then CopyTo. StreamReader decodes a stored or LZMA2 stream from the patch file through
 * fixed windows.
 */
#include "patch/Streams.h"

#include <lzma.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace patch {
namespace {

constexpr size_t kInWindow = 64 << 10;
constexpr size_t kOutWindow = 64 << 10;

// Every coder and decoder here uses preset 9 extreme with only the dictionary changed. The reader
// rebuilds the same options from the recorded dictionary.
lzma_options_lzma Options(uint32_t dictionary) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME);
  opt.dict_size = dictionary;
  return opt;
}

}  // namespace

std::vector<uint8_t> EncodeStream(const std::vector<uint8_t>& data, uint32_t dictionary,
                                  StreamInfo* info) {
  info->decoded = data.size();
  // The dictionary is the smallest power of two from 4096 that covers the data, capped at
  // dictionary. For 10000 bytes and a 1 MiB cap it goes 4096, 8192, 16384. For a cap of 6000 it
  // reaches 8192 and is cut back to 6000.
  uint32_t dict = 4096;
  while (dict < dictionary && dict < data.size()) dict *= 2;
  if (dict > dictionary) dict = dictionary;
  lzma_options_lzma opt = Options(dict);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<uint8_t> out(data.size() + data.size() / 16 + 1024);
  size_t outPos = 0;
  lzma_ret rc = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(),
                                       &outPos, out.size());
  // Coded output is kept only when it is strictly smaller. Otherwise, and on any coder error
  // (including running out of the output room above), the bytes are stored as they are with
  // dictionary 0, which DecodeManifestBlock requires of a stored block.
  if (rc == LZMA_OK && outPos < data.size()) {
    out.resize(outPos);
    info->codec = Codec::kLzma2;
    info->dictionary = dict;
  } else {
    out = data;
    info->codec = Codec::kStored;
    info->dictionary = 0;
  }
  info->stored = out.size();
  return out;
}

// Block header: u32 decoded size, codec byte, three reserved bytes left zero by the vector's fill,
// then u32 dictionary, all little-endian.
std::vector<uint8_t> EncodeManifestBlock(const std::vector<uint8_t>& manifest) {
  StreamInfo info;
  std::vector<uint8_t> coded = EncodeStream(manifest, 1u << 20, &info);
  std::vector<uint8_t> out(kManifestBlockHeader + coded.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(manifest.size() >> (8 * i));
  out[4] = static_cast<uint8_t>(info.codec);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(info.dictionary >> (8 * i));
  if (!coded.empty()) std::memcpy(out.data() + kManifestBlockHeader, coded.data(), coded.size());
  return out;
}

bool DecodeManifestBlock(const uint8_t* block, size_t len, std::vector<uint8_t>* manifest) {
  if (len < kManifestBlockHeader) return false;
  uint32_t size = 0, dict = 0;
  for (int i = 3; i >= 0; --i) size = (size << 8) | block[i];
  for (int i = 3; i >= 0; --i) dict = (dict << 8) | block[8 + i];
  // The stated size is bounded before anything is allocated for it.
  if (size > kMaxManifestSize || block[5] || block[6] || block[7]) return false;
  const uint8_t* in = block + kManifestBlockHeader;
  size_t inLen = len - kManifestBlockHeader;
  if (block[4] == static_cast<uint8_t>(Codec::kStored)) {
    if (inLen != size || dict != 0) return false;
    manifest->assign(in, in + inLen);
    return true;
  }
  // The dictionary must lie between 4096 and kMaxDictionary, which bounds the decoder's memory.
  if (block[4] != static_cast<uint8_t>(Codec::kLzma2) || dict < 4096 || dict > kMaxDictionary) return false;
  manifest->assign(size, 0);
  lzma_options_lzma opt = Options(dict);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  size_t inPos = 0, outPos = 0;
  lzma_ret rc = lzma_raw_buffer_decode(filters, nullptr, in, &inPos, inLen, manifest->data(), &outPos,
                                       manifest->size());
  // Success needs every input byte used and the output filled exactly to the stated size. Trailing
  // bytes and a short stream both fail.
  return rc == LZMA_OK && inPos == inLen && outPos == size;
}

// ---- StreamWriter.

namespace {
constexpr size_t kQueueBytes = 16 << 20;
constexpr size_t kCodedChunk = 1 << 20;
}  // namespace

struct StreamWriter::Lzma {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~Lzma() { lzma_end(&strm); }
};

StreamWriter::StreamWriter(uint32_t dictionary, const std::string& spillPath, bool threaded)
    : dictionary_(dictionary), spillPath_(spillPath) {
  // The thread starts in the constructor body, after every member it uses (mutex, queue) has been
  // constructed.
  if (threaded) thread_ = std::thread([this] { Run(); });
}

// Without Finish, setting done_ still lets Run code what is queued before it returns. The spill
// file exists only once spilling_ is set.
StreamWriter::~StreamWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  if (spill_.IsOpen()) spill_.Close();
  if (spilling_) platform::RemoveFile(spillPath_);
}

uint64_t StreamWriter::Memory(uint32_t dictionary) {
  lzma_options_lzma opt = Options(dictionary);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_encoder_memusage(filters) + kWhole + 2 * kQueueBytes + kCodedChunk;
}

void StreamWriter::Write(const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (!thread_.joinable()) {
    Take(std::vector<uint8_t>(data, data + len));
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Write blocks while kQueueBytes or more are waiting; one call can still raise queued_ past that
  // by its own len. Once the thread has failed, its error is rethrown here instead of more bytes
  // being queued.
  cv_.wait(lock, [&] { return queued_ < kQueueBytes || !error_.empty(); });
  if (!error_.empty()) throw std::runtime_error(error_);
  queue_.emplace_back(data, data + len);
  queued_ += len;
  cv_.notify_all();
}

void StreamWriter::Run() {
  for (;;) {
    std::vector<uint8_t> chunk;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || done_; });
      // Run ends only when done_ is set and the queue is empty, so every written byte is taken
      // first.
      if (queue_.empty()) return;
      chunk = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= chunk.size();
    }
    // This wakes a Write that is waiting for room in the queue.
    cv_.notify_all();
    try {
      Take(std::move(chunk));
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu_);
      error_ = e.what();
      queue_.clear();
      queued_ = 0;
      cv_.notify_all();
      return;
    }
  }
}

void StreamWriter::Take(std::vector<uint8_t>&& data) {
  decoded_ += data.size();
  if (!spilling_) {
    whole_.insert(whole_.end(), data.begin(), data.end());
    // Chunks gather in whole_ while it holds at most kWhole bytes. The chunk that passes that
    // limit opens the spill file, starts the encoder and codes all of whole_, itself included.
    // Later chunks are coded directly.
    if (whole_.size() <= kWhole) return;
    // Too large to keep: code on the fly from here on.
    spilling_ = true;
    if (spill_.Create(spillPath_) != platform::FsError::kOk)
      throw std::runtime_error("cannot create " + spillPath_);
    lzma_.reset(new Lzma);
    lzma_options_lzma opt = Options(dictionary_);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_encoder(&lzma_->strm, filters) != LZMA_OK) throw std::runtime_error("cannot start the encoder");
    out_.resize(kCodedChunk);
    std::vector<uint8_t> all;
    all.swap(whole_);
    Code(all.data(), all.size(), false);
    return;
  }
  Code(data.data(), data.size(), false);
}

// Output passes through out_ in kCodedChunk pieces to the spill file. Without finish, the loop
// returns once all input is taken and the coder left room in out_, as it has nothing more to emit
// yet. With finish, it loops until LZMA_STREAM_END.
void StreamWriter::Code(const uint8_t* data, size_t len, bool finish) {
  lzma_stream& z = lzma_->strm;
  z.next_in = data;
  z.avail_in = len;
  for (;;) {
    z.next_out = out_.data();
    z.avail_out = out_.size();
    lzma_ret rc = lzma_code(&z, finish ? LZMA_FINISH : LZMA_RUN);
    size_t n = out_.size() - z.avail_out;
    if (n > 0) {
      if (spill_.Write(out_.data(), n) != platform::FsError::kOk)
        throw std::runtime_error("cannot write " + spillPath_);
      stored_ += n;
    }
    if (rc == LZMA_STREAM_END) return;
    if (rc != LZMA_OK) throw std::runtime_error("the encoder failed");
    if (!finish && z.avail_in == 0 && z.avail_out != 0) return;
  }
}

// Joining first means whole_, spill_ and lzma_ are touched from this thread only afterwards.
void StreamWriter::Finish(StreamInfo* info) {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (!error_.empty()) throw std::runtime_error(error_);
  }
  if (!spilling_) {
    // A stream that stayed whole may come out stored. A spilled stream is always LZMA2 with the
    // full dictionary, whatever its ratio.
    coded_ = EncodeStream(whole_, dictionary_, &info_);
    std::vector<uint8_t>().swap(whole_);
  } else {
    Code(nullptr, 0, true);
    spill_.Close();
    info_.codec = Codec::kLzma2;
    info_.dictionary = dictionary_;
    info_.decoded = decoded_;
    info_.stored = stored_;
  }
  *info = info_;
}

void StreamWriter::CopyTo(platform::File* f, Blake2b* hash) {
  if (!spilling_) {
    if (hash) hash->Update(coded_.data(), coded_.size());
    if (f && f->Write(coded_.data(), coded_.size()) != platform::FsError::kOk)
      throw std::runtime_error("cannot write the patch");
    return;
  }
  // The spill file is read back in kCodedChunk pieces, so the coded stream never sits whole in
  // memory.
  platform::File in;
  if (in.OpenRead(spillPath_) != platform::FsError::kOk) throw std::runtime_error("cannot read " + spillPath_);
  std::vector<uint8_t> buf(kCodedChunk);
  for (;;) {
    size_t got = 0;
    if (in.Read(buf.data(), buf.size(), &got) != platform::FsError::kOk)
      throw std::runtime_error("cannot read " + spillPath_);
    if (got == 0) break;
    if (hash) hash->Update(buf.data(), got);
    if (f && f->Write(buf.data(), got) != platform::FsError::kOk) throw std::runtime_error("cannot write the patch");
  }
}

// ---- StreamReader.

struct StreamReader::Lzma {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~Lzma() { lzma_end(&strm); }
};

StreamReader::StreamReader(platform::File* file, uint64_t offset, const StreamInfo& info)
    : file_(file), offset_(offset), info_(info) {
  if (info_.codec == Codec::kLzma2) {
    in_.resize(kInWindow);
    out_.resize(kOutWindow);
    lzma_.reset(new Lzma);
    lzma_options_lzma opt = Options(info_.dictionary);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // If the decoder cannot start, lzma_ stays empty and every Read of this stream is kCorrupt.
    if (lzma_raw_decoder(&lzma_->strm, filters) != LZMA_OK) lzma_.reset();
  } else {
    in_.resize(kInWindow);
  }
}

StreamReader::~StreamReader() = default;

StreamStatus StreamReader::Fill() {
  uint64_t left = info_.stored - consumed_;
  size_t want = left < in_.size() ? static_cast<size_t>(left) : in_.size();
  // Asking for more once the stored bytes are used up means the stream ended before its decoded
  // size was reached.
  if (want == 0) return StreamStatus::kCorrupt;
  size_t got = 0;
  if (file_->ReadAt(offset_ + consumed_, in_.data(), want, &got) != platform::FsError::kOk)
    return StreamStatus::kIo;
  if (got != want) return StreamStatus::kCorrupt;  // the file shrank under us
  consumed_ += got;
  inPos_ = 0;
  inLen_ = got;
  return StreamStatus::kOk;
}

StreamStatus StreamReader::Decode(uint8_t* out, size_t len) {
  if (info_.codec == Codec::kStored) {
    while (len > 0) {
      if (inPos_ == inLen_) {
        StreamStatus s = Fill();
        if (s != StreamStatus::kOk) return s;
      }
      size_t n = std::min(len, inLen_ - inPos_);
      if (out) {
        std::memcpy(out, in_.data() + inPos_, n);
        out += n;
      }
      inPos_ += n;
      len -= n;
    }
    return StreamStatus::kOk;
  }
  if (!lzma_) return StreamStatus::kCorrupt;
  while (len > 0) {
    if (outPos_ == outLen_) {
      if (finished_) return StreamStatus::kCorrupt;
      lzma_stream& z = lzma_->strm;
      z.next_out = out_.data();
      z.avail_out = out_.size();
      // The decoder is called again until it yields at least one byte, because one step may take
      // input and produce nothing.
      while (z.avail_out == out_.size()) {
        if (inPos_ == inLen_ && consumed_ < info_.stored) {
          StreamStatus s = Fill();
          if (s != StreamStatus::kOk) return s;
        }
        z.next_in = in_.data() + inPos_;
        z.avail_in = inLen_ - inPos_;
        lzma_ret rc = lzma_code(&z, LZMA_RUN);
        inPos_ = inLen_ - z.avail_in;
        // Bytes already in out_ can still be handed out, but needing more after the end is
        // kCorrupt.
        if (rc == LZMA_STREAM_END) {
          finished_ = true;
          break;
        }
        if (rc != LZMA_OK) return StreamStatus::kCorrupt;
        if (inPos_ == inLen_ && consumed_ == info_.stored && z.avail_out == out_.size())
          return StreamStatus::kCorrupt;  // input used up, nothing more coming
      }
      outPos_ = 0;
      outLen_ = out_.size() - z.avail_out;
      if (outLen_ == 0) return StreamStatus::kCorrupt;
    }
    size_t n = std::min(len, outLen_ - outPos_);
    if (out) {
      std::memcpy(out, out_.data() + outPos_, n);
      out += n;
    }
    outPos_ += n;
    len -= n;
  }
  return StreamStatus::kOk;
}

StreamStatus StreamReader::Read(uint8_t* out, size_t len) {
  // produced_ never exceeds decoded, so this cannot wrap. Example: with decoded 100 and 90
  // produced, a Read of 20 fails before anything is decoded.
  if (len > info_.decoded - produced_) return StreamStatus::kCorrupt;
  StreamStatus s = Decode(out, len);
  if (s == StreamStatus::kOk) produced_ += len;
  return s;
}

}  // namespace patch
