#include "tarveljpegmemory.h"

#include <sys/mman.h>

#include <algorithm>

#include <jerror.h>

#include "tarveljpeg.h"

// One whole-picture coefficient array.
struct _TarvelJpegCoefficients {
  TarvelJpegCoefficients* next;
  JDIMENSION rows, blocks_per_row, max_access;
  JBLOCKROW* row;  // each row's blocks; the shared zero row until the row is written
};

namespace {

TarvelJpegMemory* memory_of(j_common_ptr cinfo) {
  return &static_cast<TarvelJpeg*>(cinfo->client_data)->memory;
}

// Slabs the rows are cut from: an allocation per row would cost more than the row
// for narrow pictures, and one for all rows is what is to be avoided. They are
// mapped, zero until written: a row kept but never written (a scan of end-of-band
// runs writes nothing) costs no memory, where clearing it would.
constexpr size_t kSlab = size_t(4) << 20;

struct Slab {
  Slab* next;
  size_t size;  // mapped, this header included
};
constexpr size_t kSlabHeader = 64;  // keeps the rows aligned
static_assert(sizeof(Slab) <= kSlabHeader);

// `size` bytes of zeros, mapped, untouched until used; null when they cannot be had.
guchar* map_zeros(TarvelJpegMemory* m, size_t size) {
  const size_t mapped = size + kSlabHeader;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* slab = static_cast<Slab*>(p);
  slab->next = static_cast<Slab*>(m->slabs);
  slab->size = mapped;
  m->slabs = slab;
  m->library_bytes += mapped;
  return static_cast<guchar*>(p) + kSlabHeader;
}

bool new_slab(TarvelJpegMemory* m, size_t size) {
  guchar* slab = map_zeros(m, size);
  if (slab == nullptr) return false;
  m->slab = slab;
  m->slab_left = size;
  return true;
}

void free_slabs(TarvelJpegMemory* m) {
  for (auto* slab = static_cast<Slab*>(m->slabs); slab != nullptr;) {
    Slab* next = slab->next;
    munmap(slab, slab->size);
    slab = next;
  }
  m->slabs = nullptr;
  m->slab = nullptr;
  m->slab_left = 0;
}

// ---- Counting what the library allocates ----

void* alloc_small(j_common_ptr cinfo, int pool, size_t size) noexcept {
  TarvelJpegMemory* m = memory_of(cinfo);
  m->library_bytes += size;
  return m->alloc_small(cinfo, pool, size);
}

void* alloc_large(j_common_ptr cinfo, int pool, size_t size) noexcept {
  TarvelJpegMemory* m = memory_of(cinfo);
  m->library_bytes += size;
  return m->alloc_large(cinfo, pool, size);
}

JSAMPARRAY alloc_sarray(j_common_ptr cinfo, int pool, JDIMENSION per_row,
                        JDIMENSION rows) noexcept {
  TarvelJpegMemory* m = memory_of(cinfo);
  m->library_bytes += guint64(rows) * (guint64(per_row) * sizeof(JSAMPLE) + sizeof(JSAMPROW));
  return m->alloc_sarray(cinfo, pool, per_row, rows);
}

JBLOCKARRAY alloc_barray(j_common_ptr cinfo, int pool, JDIMENSION per_row,
                         JDIMENSION rows) noexcept {
  TarvelJpegMemory* m = memory_of(cinfo);
  m->library_bytes += guint64(rows) * (guint64(per_row) * sizeof(JBLOCK) + sizeof(JBLOCKROW));
  return m->alloc_barray(cinfo, pool, per_row, rows);
}

// The image pool goes, and our arrays with it.
void free_pool(j_common_ptr cinfo, int pool) noexcept {
  TarvelJpegMemory* m = memory_of(cinfo);
  if (pool == JPOOL_IMAGE) {
    m->arrays = nullptr;
    m->zero_row = m->scratch = nullptr;
    m->widest = m->scratch_rows = 0;
    free_slabs(m);
  }
  m->free_pool(cinfo, pool);
}

// The decompressor goes, and everything with it.
void self_destruct(j_common_ptr cinfo) noexcept {
  TarvelJpegMemory* m = memory_of(cinfo);
  free_slabs(m);
  m->self_destruct(cinfo);
}

// ---- Coefficient arrays ----

jvirt_barray_ptr request_virt_barray(j_common_ptr cinfo, int pool, boolean, JDIMENSION per_row,
                                     JDIMENSION rows, JDIMENSION max_access) noexcept {
  if (pool != JPOOL_IMAGE) ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool);
  auto* a = static_cast<TarvelJpegCoefficients*>(
      alloc_small(cinfo, JPOOL_IMAGE, sizeof(TarvelJpegCoefficients)));
  *a = TarvelJpegCoefficients{nullptr, rows, per_row, max_access, nullptr};
  TarvelJpegCoefficients** tail = &memory_of(cinfo)->arrays;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = a;
  // Only this file looks inside; the library keeps the pointer and gives it back.
  return reinterpret_cast<jvirt_barray_ptr>(a);
}

// No row is kept yet: a null row is one never written, and reads as the zero row.
// Like the rows, the tables are mapped, so that a tall picture of which little is
// decoded costs little.
void realize_virt_arrays(j_common_ptr cinfo) noexcept {
  TarvelJpegMemory* m = memory_of(cinfo);
  m->realize_virt_arrays(cinfo);  // the library's own sample arrays, if any
  for (auto* a = m->arrays; a != nullptr; a = a->next) {
    m->widest = std::max(m->widest, a->blocks_per_row);
    m->scratch_rows = std::max(m->scratch_rows, a->max_access);
  }
  if (m->widest == 0 || m->zero_row != nullptr) return;
  m->zero_row = reinterpret_cast<JBLOCKROW>(map_zeros(m, size_t(m->widest) * sizeof(JBLOCK)));
  if (m->zero_row == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  for (auto* a = m->arrays; a != nullptr; a = a->next) {
    a->row = reinterpret_cast<JBLOCKROW*>(map_zeros(m, size_t(a->rows) * sizeof(JBLOCKROW)));
    if (a->row == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  }
}

// Scratch row for row r: distinct within any access, since no access spans more
// than scratch_rows rows.
JBLOCKROW scratch_row(j_common_ptr cinfo, TarvelJpegMemory* m, JDIMENSION r) {
  if (m->scratch == nullptr)
    m->scratch = static_cast<JBLOCKROW>(
        alloc_large(cinfo, JPOOL_IMAGE, size_t(m->scratch_rows) * m->widest * sizeof(JBLOCK)));
  return m->scratch + size_t(r % m->scratch_rows) * m->widest;
}

// A row about to be written: kept when the limit allows and memory can be had.
// Otherwise it is written into a scratch row and its content is dropped; the
// decoder stops there.
void keep(j_common_ptr cinfo, TarvelJpegMemory* m, TarvelJpegCoefficients* a, JDIMENSION r) {
  const size_t size = size_t(a->blocks_per_row) * sizeof(JBLOCK);
  if (m->coefficient_bytes + size > m->limit ||
      (m->slab_left < size && !new_slab(m, std::max(kSlab, size)))) {
    m->short_of_memory = TRUE;
    a->row[r] = scratch_row(cinfo, m, r);
    return;
  }
  a->row[r] = reinterpret_cast<JBLOCKROW>(m->slab);
  m->slab += size;
  m->slab_left -= size;
  m->coefficient_bytes += size;
}

JBLOCKARRAY access_virt_barray(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION start,
                               JDIMENSION count, boolean writable) noexcept {
  TarvelJpegMemory* m = memory_of(cinfo);
  auto* a = reinterpret_cast<TarvelJpegCoefficients*>(ptr);
  const JDIMENSION end = start + count;
  if (a->row == nullptr || end > a->rows || end < start || count > a->max_access)
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  if (writable) m->walked_blocks += guint64(count) * a->blocks_per_row;
  for (JDIMENSION r = start; r < end; ++r) {
    if (a->row[r] != nullptr && a->row[r] != m->zero_row) continue;
    if (writable)
      keep(cinfo, m, a, r);
    else
      a->row[r] = m->zero_row;
  }
  return a->row + start;
}

}  // namespace

void tarvel_jpeg_memory_install(j_decompress_ptr d, TarvelJpegMemory* memory) {
  struct jpeg_memory_mgr* mem = d->mem;
  memory->alloc_small = mem->alloc_small;
  memory->alloc_large = mem->alloc_large;
  memory->alloc_sarray = mem->alloc_sarray;
  memory->alloc_barray = mem->alloc_barray;
  memory->realize_virt_arrays = mem->realize_virt_arrays;
  memory->free_pool = mem->free_pool;
  memory->self_destruct = mem->self_destruct;
  mem->alloc_small = alloc_small;
  mem->alloc_large = alloc_large;
  mem->alloc_sarray = alloc_sarray;
  mem->alloc_barray = alloc_barray;
  mem->request_virt_barray = request_virt_barray;
  mem->realize_virt_arrays = realize_virt_arrays;
  mem->access_virt_barray = access_virt_barray;
  mem->free_pool = free_pool;
  mem->self_destruct = self_destruct;
}

guint64 tarvel_jpeg_memory_cost(const TarvelJpegMemory* memory, int component, JDIMENSION start,
                                JDIMENSION count) {
  const TarvelJpegCoefficients* a = memory->arrays;
  for (int i = 0; i < component && a != nullptr; ++i) a = a->next;
  if (a == nullptr || a->row == nullptr) return 0;
  guint64 cost = 0;
  const JDIMENSION end = std::min(a->rows, start + count);
  for (JDIMENSION r = start; r < end; ++r)
    if (a->row[r] == nullptr || a->row[r] == memory->zero_row)
      cost += guint64(a->blocks_per_row) * sizeof(JBLOCK);
  return cost;
}
