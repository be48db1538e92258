#pragma once
// BigTIFF (version 43): the same pages as a classic TIFF, with 8-byte counts and offsets in its
// directories. A file held in memory is far below 4 GiB, so its directories can be restated in the
// classic form: the classic directory reader, the page reader and the EXIF reader then see one kind of
// file.
#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

// True when the buffer starts with a BigTIFF header ("II" or "MM", 43, offset size 8).
bool IsBigTiff(const uint8_t* data, size_t size);

// Appends classic directories for the BigTIFF's chain of pages (and the sub-directories of tags 330,
// 34665, 34853 and 40965) to file and rewrites its header as a classic one pointing at the first of
// them; pixel data stays where it is. False, with the reason in why, when the header is not BigTIFF's
// or its first directory cannot be read; a directory cut short keeps the entries it holds whole.
bool BigTiffToClassic(std::vector<uint8_t>& file, std::string& why);

}  // namespace tvx
