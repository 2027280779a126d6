/*
 * Serves an owned string as a read-only COM stream. make_body_stream moves the text into a shared
 * constant string, and each BodyStream over it adds its own position. Read, Seek and CopyTo move
 * that position under the mutex, while Clone starts another stream at the same place. The bytes do
 * not change after construction, so CopyTo can read them without the lock.
 */
#include "platform/windows/body_stream.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace olvio::platform {
namespace {

// Read-only over bytes it owns; the position is the one changeable field, behind
// its mutex, so any thread may read it. A clone shares the bytes. Agile: its count
// is ComObject's atomic one and it holds nothing of any apartment.
class BodyStream final : public ComObject<IStream> {
 public:
  explicit BodyStream(std::shared_ptr<const std::string> bytes, ULONGLONG position = 0)
      : bytes_(std::move(bytes)), position_(position) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // ISequentialStream is a base of IStream, so one pointer serves both; IAgileObject is a marker
    // without methods of its own.
    if (object != nullptr && (IsEqualIID(iid, IID_ISequentialStream) || IsEqualIID(iid, IID_IAgileObject))) {
      *object = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    return ComObject::QueryInterface(iid, object);
  }

  HRESULT STDMETHODCALLTYPE Read(void* out, ULONG wanted, ULONG* got) override {
    if (out == nullptr && wanted > 0) return STG_E_INVALIDPOINTER;
    const std::lock_guard lock(position_mutex_);
    const ULONGLONG size = bytes_->size();
    // A position past the end, which Seek allows, gives 0 instead of a wrapped difference. With 10
    // bytes and position 8, a request for 4 gets 2 and S_FALSE.
    const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(wanted, position_ < size ? size - position_ : 0));
    if (n > 0) std::memcpy(out, bytes_->data() + position_, n);
    position_ += n;
    if (got != nullptr) *got = n;
    return n == wanted ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
    if (written != nullptr) *written = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
    const std::lock_guard lock(position_mutex_);
    LONGLONG base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(position_); break;
      case STREAM_SEEK_END: base = static_cast<LONGLONG>(bytes_->size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // Refuses a target before the start and leaves the position as it was: from position 8, a move
    // of -8 is accepted and -9 is not.
    if (move.QuadPart < -base) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<ULONGLONG>(base + move.QuadPart);
    if (now != nullptr) now->QuadPart = position_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override {
    if (to == nullptr) return STG_E_INVALIDPOINTER;
    ULONGLONG start = 0, n = 0;
    {
      // The range is claimed under the lock but written after its release, so a slow target does
      // not hold up other callers and one that calls back into this stream does not deadlock.
      const std::lock_guard lock(position_mutex_);
      const ULONGLONG size = bytes_->size();
      start = position_;
      n = std::min<ULONGLONG>(count.QuadPart, start < size ? size - start : 0);
      position_ += n;
    }
    ULONGLONG done = 0;
    HRESULT result = S_OK;
    while (done < n && SUCCEEDED(result)) {
      // Pieces of at most 1 MiB fit Write's ULONG count whatever the size of the body.
      const ULONG chunk = static_cast<ULONG>(std::min<ULONGLONG>(n - done, 1u << 20));
      ULONG put = 0;
      result = to->Write(bytes_->data() + start + done, chunk, &put);
      done += put;
      // A target that reports success but takes nothing would otherwise keep the loop running
      // forever.
      if (put == 0) break;
    }
    if (read != nullptr) read->QuadPart = n;
    if (written != nullptr) written->QuadPart = done;
    return result;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_REVERTED; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    // The flags argument makes no difference: pwcsName stays null, so the caller has no name to
    // free.
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_->size();
    stat->grfMode = STGM_READ | STGM_SHARE_DENY_NONE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** copy) override {
    if (copy == nullptr) return STG_E_INVALIDPOINTER;
    ULONGLONG position = 0;
    {
      // Only the position needs the lock; afterwards the two streams move independently.
      const std::lock_guard lock(position_mutex_);
      position = position_;
    }
    *copy = new (std::nothrow) BodyStream(bytes_, position);
    // The nothrow new yields null when memory runs out, so the caller gets an HRESULT and no
    // exception crosses the COM call.
    return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // Shared with clones: the bytes live until the last stream over them is gone.
  const std::shared_ptr<const std::string> bytes_;
  std::mutex position_mutex_;
  ULONGLONG position_;
};

}  // namespace

ComRef<IStream> make_body_stream(std::string bytes) {
  try {
    // Both the shared string and the stream are allocated here; if either fails, the bytes are
    // freed and the caller gets an empty reference.
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    return ComRef<IStream>::adopt(new BodyStream(std::move(shared)));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace olvio::platform
