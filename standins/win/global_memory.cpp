/*
 * Keeps movable memory blocks, fixed allocations and the streams that write into a block, each in
 * a set of live pointers. A handle is the pointer itself, and one passed in is looked up before it
 * is used, so an unknown one gives an error. A stream writes straight into its block, growing it
 * as needed, and on its last release frees the block if it was told to own it. The two mutexes are
 * never held together.
 */
#include "win/global_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace win {
namespace {

// A movable block. Growing bytes may move them, so a pointer from GlobalLock holds only until a
// stream write needs more room; the lock count does not prevent this.
struct Block {
  std::vector<unsigned char> bytes;
  int locks = 0;
};

std::mutex g_blocks_mutex;
std::unordered_set<Block*> g_blocks;
std::unordered_set<void*> g_fixed;  // GMEM_FIXED allocations

Block* find_block(HGLOBAL memory) {
  std::lock_guard lock(g_blocks_mutex);
  auto* block = static_cast<Block*>(memory);
  return g_blocks.count(block) ? block : nullptr;
}

// Streams alive, so GetHGlobalFromStream can refuse anything else.
std::mutex g_streams_mutex;
std::unordered_set<const IStream*> g_streams;

void forget(const IStream* stream) {
  std::lock_guard lock(g_streams_mutex);
  g_streams.erase(stream);
}

const IID kIID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class MemoryStream final : public IStream {
 public:
  MemoryStream(Block* block, bool owns) : block_(block), owns_(owns) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    if (!(iid == IID_IUnknown) && !(iid == kIID_IStream)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IStream*>(this);
    ++references_;
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      // Taken out of the set before the delete, so GetHGlobalFromStream no longer finds a stream
      // that is going away.
      forget(this);
      if (owns_) GlobalFree(block_);
      delete this;
    }
    return left;
  }

  HRESULT Write(const void* data, ULONG size, ULONG* written) override {
    if (data == nullptr && size != 0) return E_INVALIDARG;
    auto& bytes = block_->bytes;
    // Grows only when writing past the end: 4 bytes at position 6 of an 8-byte block make it 10
    // long, while at position 0 they overwrite and the size stays 8.
    if (position_ + size > bytes.size()) bytes.resize(position_ + size);
    if (size) std::memcpy(bytes.data() + position_, data, size);
    position_ += size;
    if (written) *written = size;
    return S_OK;
  }

  Block* block() const { return block_; }

 private:
  ~MemoryStream() = default;

  Block* block_;
  bool owns_;
  std::size_t position_ = 0;
  ULONG references_ = 1;
};

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (!(flags & GMEM_MOVEABLE)) {
    // Fixed memory: the handle is the memory itself, as strings that WinHTTP hands out.
    void* memory = std::calloc(1, bytes ? bytes : 1);
    if (memory == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    std::lock_guard lock(g_blocks_mutex);
    // Remembered so that GlobalFree gives it back with free; GlobalSize and GlobalLock know only
    // movable blocks and report an invalid handle for it.
    g_fixed.insert(memory);
    return memory;
  }
  auto* block = new Block{std::vector<unsigned char>(bytes, 0), 0};  // always zero-filled
  std::lock_guard lock(g_blocks_mutex);
  g_blocks.insert(block);
  return block;
}

SIZE_T GlobalSize(HGLOBAL memory) {
  const Block* block = find_block(memory);
  if (block == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return block ? block->bytes.size() : 0;
}

void* GlobalLock(HGLOBAL memory) {
  Block* block = find_block(memory);
  if (block == nullptr || block->bytes.empty()) {
    SetLastError(block ? ERROR_DISCARDED : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++block->locks;
  return block->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL memory) {
  Block* block = find_block(memory);
  if (block == nullptr || block->locks == 0) {
    SetLastError(block ? ERROR_NOT_LOCKED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // TRUE means still locked: after two locks the first unlock gives TRUE and the second FALSE.
  // That last FALSE sets no error, unlike the one above.
  return --block->locks > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  std::lock_guard lock(g_blocks_mutex);
  if (memory == nullptr) return nullptr;
  if (g_fixed.erase(memory)) {
    std::free(memory);
    return nullptr;
  }
  auto* block = static_cast<Block*>(memory);
  if (!g_blocks.erase(block)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  delete block;
  return nullptr;
}

HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL delete_on_release, IStream** stream) {
  if (stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  // Starts from an empty block that writes will grow; the caller can reach it through
  // GetHGlobalFromStream.
  if (memory == nullptr) memory = GlobalAlloc(GMEM_MOVEABLE, 0);
  Block* block = find_block(memory);
  if (block == nullptr) return E_INVALIDARG;
  auto* created = new MemoryStream(block, delete_on_release != FALSE);
  std::lock_guard lock(g_streams_mutex);
  g_streams.insert(created);
  *stream = created;
  return S_OK;
}

HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* memory) {
  if (memory == nullptr) return E_INVALIDARG;
  std::lock_guard lock(g_streams_mutex);
  // Checked first because the cast below is valid only for a MemoryStream, and the set holds
  // nothing else.
  if (stream == nullptr || !g_streams.count(stream)) return E_INVALIDARG;
  *memory = static_cast<MemoryStream*>(stream)->block();
  return S_OK;
}

}  // namespace win
