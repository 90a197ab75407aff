// The JPEG library's memory, as the decoder manages it. A multi-scan stream needs
// the coefficients of the whole picture, which the library would allocate at once
// for the size the header declares (two bytes per coefficient: 2 GiB for a few
// hundred bytes declaring 26000 x 26000). Here each coefficient row is allocated
// when a scan first writes to it, and only while the decoder's limit allows: rows
// never written read as zeros from one shared row. Everything the library
// allocates is counted, and what is mapped for the rows.
#pragma once

#include <stdio.h>  // jpeglib.h needs FILE and size_t first

#include <glib.h>
#include <jpeglib.h>

G_BEGIN_DECLS

typedef struct _TarvelJpegCoefficients TarvelJpegCoefficients;

typedef struct {
  // The library's own methods, which ours call on.
  void* (*alloc_small)(j_common_ptr, int, size_t);
  void* (*alloc_large)(j_common_ptr, int, size_t);
  JSAMPARRAY (*alloc_sarray)(j_common_ptr, int, JDIMENSION, JDIMENSION);
  JBLOCKARRAY (*alloc_barray)(j_common_ptr, int, JDIMENSION, JDIMENSION);
  void (*realize_virt_arrays)(j_common_ptr);
  void (*free_pool)(j_common_ptr, int);
  void (*self_destruct)(j_common_ptr);

  // The whole-picture coefficient arrays, one per component in component order,
  // and what they share; all in the library's image pool.
  TarvelJpegCoefficients* arrays;
  JDIMENSION widest;        // blocks in a row of the widest array
  JBLOCKROW zero_row;       // as wide as the widest array; never written
  JBLOCKROW scratch;        // rows written past the limit, whose content is dropped
  JDIMENSION scratch_rows;  // as many as the largest access spans
  void* slabs;              // the slabs mapped for rows, in a list
  guchar* slab;             // where the next row is cut from the last slab
  size_t slab_left;

  guint64 limit;              // coefficient bytes that may be kept; set by the decoder
  guint64 coefficient_bytes;  // kept for coefficient rows
  guint64 library_bytes;      // everything the library asked for, the rows included
  guint64 walked_blocks;      // blocks of the rows handed out to be written: the scans' work
  gboolean short_of_memory;   // a row written was not kept: the limit was reached
} TarvelJpegMemory;

// Puts our methods in place of the library's; right after the decompressor is
// created. The decompressor's client_data must point to memory's TarvelJpeg.
void tarvel_jpeg_memory_install(j_decompress_ptr d, TarvelJpegMemory* memory);

// The bytes that writing rows [start, start + count) of the coefficient array of
// component `component` would keep; 0 before the arrays exist.
guint64 tarvel_jpeg_memory_cost(const TarvelJpegMemory* memory, int component, JDIMENSION start,
                                JDIMENSION count);

G_END_DECLS
