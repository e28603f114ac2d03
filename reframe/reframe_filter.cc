#include "reframe/reframe_filter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

#include "reframe/platform_io.h"

namespace reframe {
namespace {

// The length field as stored, for comparing two records' fields.
std::uint16_t LengthFieldAt(const std::uint8_t* record) {
  std::uint16_t field;
  std::memcpy(&field, record + 3, sizeof field);
  return field;
}

// The length field's value, the payload size minus one. Kept as a size_t and
// not incremented on its own, so that the next record's place is one add
// after the load.
std::size_t LengthValueAt(const std::uint8_t* record) {
  return static_cast<std::size_t>(record[3]) | (static_cast<std::size_t>(record[4]) << 8);
}

// An input record and its output record are this much longer than the
// length field's value.
constexpr std::size_t kInputOverValue = kHeaderSize + 1 + kTrailerSize;
constexpr std::size_t kOutputOverValue = kOutputPrefixSize + 1;

// Marker, header and trailer of the complete input record at `record`: the
// first 8 bytes of its output record, at `dst`.
inline void WritePrefix(std::uint8_t* dst, const std::uint8_t* record, std::size_t payload_size) {
  if constexpr (std::endian::native == std::endian::little) {
    // One store instead of three. The record is at least 8 bytes long.
    std::uint64_t head;
    std::memcpy(&head, record, sizeof head);
    std::uint16_t trailer;
    std::memcpy(&trailer, record + kHeaderSize + payload_size, sizeof trailer);
    const std::uint64_t prefix =
        kRecordMarker | ((head << 8) & 0x0000'FFFF'FFFF'FF00U) | (std::uint64_t{trailer} << 48);
    std::memcpy(dst, &prefix, sizeof prefix);
  } else {
    dst[0] = kRecordMarker;
    std::memcpy(dst + 1, record, kHeaderSize);
    std::memcpy(dst + 1 + kHeaderSize, record + kHeaderSize + payload_size, kTrailerSize);
  }
}

// The output record of the complete input record at `record`, whose payload
// is under the copy limit, at `dst`. Payloads are copied in whole blocks, so
// reads and writes may run up to kBlock bytes past the record.
template <std::size_t kBlock>
inline void WriteRecord(std::uint8_t* dst, const std::uint8_t* record, std::size_t payload_size) {
  WritePrefix(dst, record, payload_size);
  std::uint8_t* const out = dst + kOutputPrefixSize;
  const std::uint8_t* const payload = record + kHeaderSize;
  if (payload_size <= kBlock) [[likely]] {
    std::memcpy(out, payload, kBlock);
  } else {
    for (std::size_t i = 0; i < payload_size; i += kBlock / 2) {
      std::memcpy(out + i, payload + i, kBlock / 2);
    }
  }
}

// Where staging stopped. Each output record is one byte longer than its
// input record, so the bytes staged less the bytes consumed count the records
// without a counter in the loop.
struct Staged {
  const std::uint8_t* p;
  std::uint8_t* dst;
};

// Stages the records from `p` on, the first of which is complete and has
// a payload under the copy limit, and all the complete records of the same
// size that follow it, until the stage reaches `full`.
//
// Streams often hold such runs. Within one, the next record's place does not
// wait for its length field to load: the field is only compared, and the
// comparison is predicted.
template <std::size_t kBlock>
Staged StageRun(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                const std::uint8_t* full) {
  const std::uint16_t field = LengthFieldAt(p);
  const std::size_t payload = payloadSizeAt(p);
  const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
  const std::size_t output_size = kOutputPrefixSize + payload;
  // The records that are complete and start below `full`, at most: counted
  // once, so that each record tests only its length field.
  const std::size_t complete = static_cast<std::size_t>(limit - p) / record_size;
  const std::size_t room = (static_cast<std::size_t>(full - dst) + output_size - 1) / output_size;
  const std::uint8_t* const stop = p + std::min(complete, room) * record_size;
  do {
    WriteRecord<kBlock>(dst, p, payload);
    dst += output_size;
    p += record_size;
  } while (p != stop && LengthFieldAt(p) == field);
  return {p, dst};
}

// Stages the complete records from `p` on while their payloads are under the
// copy limit and the stage has not reached `full`. The first record is
// complete and small, and the stage below `full`.
//
// The state lives in locals: a pointer member updated after byte stores would
// have to be reloaded after each (the stores may alias it), which puts a
// store-to-load wait on the chain from one record to the next.
Staged StageSmall(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t* dst,
                  const std::uint8_t* full) {
  std::size_t previous = SIZE_MAX;  // no length field holds this
  for (;;) {
    const std::size_t value = LengthValueAt(p);
    const std::size_t record_size = value + kInputOverValue;
    if (static_cast<std::size_t>(limit - p) < record_size || value >= Reframer::kCopyLimit - 1 ||
        dst >= full) {
      return {p, dst};
    }
    if (value == previous) {
      const Staged run =
          value < 16 ? StageRun<16>(p, limit, dst, full) : StageRun<64>(p, limit, dst, full);
      p = run.p;
      dst = run.dst;
      previous = SIZE_MAX;
      continue;
    }
    WriteRecord<64>(dst, p, value + 1);
    dst += value + kOutputOverValue;
    p += record_size;
    previous = value;
  }
}

// Output not yet written: closed pieces, then an open run of staged bytes.
class Batch {
 public:
  // `target` is 0, or the sink's write unit: then every write ends on a
  // boundary of that unit, counted from the start of the output, but those
  // made before a read that would wait, at the end of the input and before a
  // read error is reported. After one of those, the next write completes the
  // unit it left part-filled.
  Batch(std::uint8_t* stage, std::size_t stage_capacity, Piece* pieces, std::size_t target)
      : stage_(stage), stage_end_(stage + stage_capacity), pieces_(pieces), target_(target) {
    Reset();
  }

  // Staged bytes end here; staging at or past full() needs a write first.
  std::uint8_t* dst;
  const std::uint8_t* full() const { return full_; }
  bool PiecesFull() const { return piece_count_ + 3 > Reframer::kMaxPieces; }

  std::size_t Bytes() const { return piece_bytes_ + static_cast<std::size_t>(dst - run_); }
  bool Empty() const { return Bytes() == 0; }

  void AddStaged(std::uint64_t records) { records_ += records; }

  // The output record of the complete input record at `record`, with its
  // payload left in place.
  void Reference(const std::uint8_t* record, std::size_t payload_size) {
    WritePrefix(dst, record, payload_size);
    dst += kOutputPrefixSize;
    AddPiece({run_, static_cast<std::size_t>(dst - run_)});
    AddPiece({record + kHeaderSize, payload_size});
    run_ = dst;
    ++records_;
    SetFull();
  }

  // Writes what a full batch must: up to unit boundaries until the next is
  // out of reach, or everything when there is no target or no room for
  // pieces.
  // Returns 0 or the write's error.
  int WriteFull(ByteSink& out, std::uint64_t& written_records) {
    if (target_ == 0 || Bytes() < ToBoundary()) return WriteAll(out, written_records);
    return WriteTargets(out, written_records);
  }

  // What goes out before the next read is tried: up to the last unit
  // boundary reached, the rest held; without a target, everything.
  int WriteBeforeRead(ByteSink& out, std::uint64_t& written_records) {
    if (target_ == 0) return WriteAll(out, written_records);
    return WriteTargets(out, written_records);
  }

  // Writes up to unit boundaries while the batch reaches one.
  int WriteTargets(ByteSink& out, std::uint64_t& written_records) {
    while (Bytes() >= ToBoundary()) {
      if (const int error = WriteTarget(out, written_records)) return error;
    }
    return 0;
  }

  // Writes everything and starts a new batch. Returns 0 or the write's error.
  int WriteAll(ByteSink& out, std::uint64_t& written_records) {
    CloseRun();
    const int error = piece_count_ == 0 ? 0 : out.WriteAll(pieces_, piece_count_);
    if (error == 0) written_records += records_;
    if (target_ != 0) phase_ = (phase_ + piece_bytes_) % target_;
    Reset();
    return error;
  }

 private:
  void AddPiece(Piece piece) {
    pieces_[piece_count_++] = piece;
    piece_bytes_ += piece.size;
  }

  void CloseRun() {
    if (dst != run_) AddPiece({run_, static_cast<std::size_t>(dst - run_)});
    run_ = dst;
  }

  void Reset() {
    run_ = dst = stage_;
    piece_count_ = 0;
    piece_bytes_ = 0;
    records_ = 0;
    SetFull();
  }

  // Bytes up to the next unit boundary of the stream.
  std::size_t ToBoundary() const { return target_ - phase_; }

  void SetFull() {
    if (target_ == 0) {
      full_ = stage_ + Reframer::kStageSize;
    } else {
      const std::size_t to = ToBoundary();
      full_ = piece_bytes_ >= to ? run_ : run_ + (to - piece_bytes_);
    }
  }

  // Writes up to the next unit boundary, Bytes() reaching at least that far.
  // Every record is added only while the batch is short of the boundary, so
  // the boundary falls in the last record: its tail is what stays, one piece
  // of staged bytes or of payload, and possibly the payload after that.
  int WriteTarget(ByteSink& out, std::uint64_t& written_records) {
    CloseRun();
    std::size_t n = 0;
    std::size_t head = ToBoundary();
    while (n < piece_count_ && pieces_[n].size <= head) head -= pieces_[n++].size;
    if (n == piece_count_) return WriteAll(out, written_records);
    Piece tail = {pieces_[n].data + head, pieces_[n].size - head};
    pieces_[n].size = head;
    if (const int error = out.WriteAll(pieces_, head > 0 ? n + 1 : n)) {
      Reset();
      return error;
    }
    written_records += records_ - 1;
    phase_ = 0;
    const std::size_t after = piece_count_ - (n + 1);
    for (std::size_t i = 0; i < after; ++i) pieces_[1 + i] = pieces_[n + 1 + i];
    const bool staged =
        std::less_equal<>()(stage_, tail.data) && std::less<>()(tail.data, stage_end_);
    if (staged) {
      // A few hundred bytes at most: the tail of one small record or prefix.
      std::memmove(stage_, tail.data, tail.size);
      tail.data = stage_;
    }
    dst = stage_ + (staged ? tail.size : 0);
    piece_count_ = 0;
    piece_bytes_ = 0;
    if (staged && after == 0) {
      run_ = stage_;  // the tail stays open: more staged bytes join it
    } else {
      AddPiece(tail);
      for (std::size_t i = 0; i < after; ++i) AddPiece(pieces_[1 + i]);
      run_ = dst;
    }
    records_ = 1;
    SetFull();
    return 0;
  }

  std::uint8_t* const stage_;
  const std::uint8_t* const stage_end_;
  Piece* const pieces_;
  const std::size_t target_;
  std::uint8_t* run_ = nullptr;  // staged bytes not yet in a piece start here
  const std::uint8_t* full_ = nullptr;
  std::size_t piece_count_ = 0;
  std::size_t piece_bytes_ = 0;
  std::uint64_t records_ = 0;  // records whose output ends in this batch
  std::size_t phase_ = 0;      // bytes written past the last unit boundary
};

}  // namespace

Reframer::Reframer()
    : input_(std::make_unique_for_overwrite<std::uint8_t[]>(
          InputCapacity(kReadBlock, kStageSize, true) + kCopyBlock)),
      stage_(std::make_unique_for_overwrite<std::uint8_t[]>(kStageSize + kMaxStagedRecord)),
      pieces_(std::make_unique_for_overwrite<Piece[]>(kMaxPieces)) {}

FilterResult Reframer::Run(ByteSource& in, ByteSink& out) {
  std::uint8_t* const input = input_.get();
  const std::size_t unit = out.WriteUnit();
  const std::size_t target = unit > 0 && unit <= kStageSize ? unit : 0;
  // A pipe hands over at most its capacity per read; smaller reads keep the
  // bytes in flight, and so the buffer's working set, small.
  const std::size_t read_block =
      target == 0 ? kReadBlock : std::clamp(target, kMaxInputRecordSize, kReadBlock);
  Batch batch(stage_.get(), kStageSize + kMaxStagedRecord, pieces_.get(), target);
  std::uint64_t records = 0;
  std::size_t begin = 0;  // first byte not yet consumed
  std::size_t end = 0;    // one past the last byte read
  // A header is read before the check that it is complete; past the input's
  // end it must hold defined bytes. Whatever they say, a record of at least
  // 8 bytes does not fit in the fewer than 5 that are left.
  std::memset(input, 0, kHeaderSize);
  for (;;) {
    const std::uint8_t* p = input + begin;
    const std::uint8_t* const limit = input + end;
    for (;;) {
      const std::size_t payload = payloadSizeAt(p);
      const std::size_t record_size = kHeaderSize + payload + kTrailerSize;
      if (static_cast<std::size_t>(limit - p) < record_size) break;
      if (batch.dst >= batch.full() || batch.PiecesFull()) {
        if (const int e = batch.WriteFull(out, records)) {
          return {FilterStatus::kWriteError, e, records};
        }
      }
      if (payload < kCopyLimit) {
        const Staged staged = StageSmall(p, limit, batch.dst, batch.full());
        batch.AddStaged(static_cast<std::size_t>(staged.dst - batch.dst) -
                        static_cast<std::size_t>(staged.p - p));
        p = staged.p;
        batch.dst = staged.dst;
      } else {
        batch.Reference(p, payload);
        p += record_size;
      }
    }
    begin = static_cast<std::size_t>(p - input);
    if (const int e = batch.WriteBeforeRead(out, records)) {
      return {FilterStatus::kWriteError, e, records};
    }
    // A partial record, shorter than the largest, moves to the front when
    // the buffer has less than one read block left. While held output refers
    // to parsed input, that input stays where it is and reads go on above it.
    if (begin == end && batch.Empty()) {
      begin = end = 0;
    } else if (end + read_block > InputCapacity(read_block, target, !batch.Empty())) {
      std::memmove(input, input + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // Output is held only while the source has input ready; a read that
    // would wait comes after everything is out.
    ReadResult read =
        batch.Empty() ? in.Read(input + end, read_block) : in.ReadReady(input + end, read_block);
    if (read.would_wait) {
      if (const int e = batch.WriteAll(out, records)) {
        return {FilterStatus::kWriteError, e, records};
      }
      read = in.Read(input + end, read_block);
    }
    if (read.error != 0 || read.bytes == 0) {
      // Nothing more comes: what is held goes out before the run ends.
      if (const int e = batch.WriteAll(out, records)) {
        return {FilterStatus::kWriteError, e, records};
      }
      if (read.error != 0) return {FilterStatus::kReadError, read.error, records};
      return {FilterStatus::kOk, 0, records};
    }
    end += read.bytes;
    std::memset(input + end, 0, kHeaderSize);
  }
}

FilterResult ReframeFilter() {
  StdinSource in;
  StdoutSink out;
  Reframer reframer;
  FilterResult result = reframer.Run(in, out);
  const int close_error = CloseStdout();
  if (result.status == FilterStatus::kOk && close_error != 0) {
    result = {FilterStatus::kWriteError, close_error, result.records};
  }
  return result;
}

}  // namespace reframe
