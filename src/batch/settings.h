#pragma once
// What a batch run does to each file and where it puts the outputs: the settings and the output names.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "processing/resample.h"

namespace tvx {

constexpr int kGrayScaleEffect = 9;

enum class OutputNaming { KeepOriginal, Prefix };

struct BatchSettings {
    uint16_t BoxWidth = 100;
    uint16_t BoxHeight = 75;
    TResampleFilter Filter = rfNone;
    double RotateAngle = 0;
    int32_t Brightness = 0, Contrast = 0, Saturation = 0;
    int32_t Red = 0, Green = 0, Blue = 0;
    int32_t SharpenAmount = 0;
    int Effect = 0;  // 0..8 presets, kGrayScaleEffect
    std::string OutputFolder;
    OutputNaming Naming = OutputNaming::KeepOriginal;
    std::string PrefixText;
    int OutputType = 0;  // 0 jpg, 1 gif, 2 bmp, 3 png
    int JpegQuality = 50;

    // Not part of the window's record: how the run is carried out.
    int Jobs = 1;              // worker threads; files still finish in list order for the progress sink
    bool StopAtError = false;  // end the run at the first failed file
    // End the run at the first file whose load, operations or save raised an error (a file that could not
    // be opened or created, a library error); files the readers refused are only skipped.
    bool StopAtRaisedError = false;
    // Decode JPEGs at a reduced DCT scale when the fitted size is at most half the source's: much
    // faster, and the output differs slightly from the exact mode.
    bool FastJpegDecode = false;
    // Refuse (as a failed file) any output that would replace one of the run's own source files.
    bool ProtectSources = false;
    // Write nothing for a file whose data was damaged (cut short, a broken part skipped); without it such
    // a file is written as far as it could be read, and reported.
    bool SkipDamaged = false;
    // Bytes the workers together may plan to use for decoding (0: no budget). A worker waits while the
    // others' files fill it; a file that exceeds it alone is refused by its reader.
    int64_t MemoryBudget = 0;
    // Set (to the signal's number, say) to end the run: no file is started or saved after that.
    const std::atomic<int>* Interrupt = nullptr;
    // An output extension with its dot (".tif") used instead of OutputType's when set: any type this build
    // writes (the command line's -t); the window keeps its four types.
    std::string OutputTypeExtension;
    // A file whose extension is missing, unknown or contradicted by its content is read by its content
    // (the command line); without it every file is read by its extension, as the window does.
    bool ReadByContent = false;
    // Privacy, for pictures to be published: drop the GPS position (EXIF GPS group, and an XMP packet or
    // PNG text that names GPS values), or every piece of metadata (EXIF with its thumbnail, GPS, IPTC, XMP,
    // comments and texts, other application markers). The ICC profile stays: dropping it changes colours.
    bool StripGps = false;
    bool StripMetadata = false;
    // Trees (the command line's --keep-tree, --auto-orient; off for the window). OutputSubfolders: per
    // entry of the list, the folder under OutputFolder its output goes into ("" for OutputFolder itself;
    // no "..", "." or empty parts), created when the file is saved; empty: all go to OutputFolder.
    std::vector<std::string> OutputSubfolders;
    // Turn each image upright by its EXIF orientation before fitting; the outputs carry orientation 1.
    bool AutoOrient = false;
    // Long runs (the command line's --skip-existing, --shard): skip an input whose output exists and is
    // newer than it; handle only shard ShardIndex (1..ShardCount) of the list, by output name (0: all).
    bool SkipExisting = false;
    int ShardIndex = 0, ShardCount = 0;
};

// Extension given to output files of each OutputType, with the dot ("" outside 0..3).
const char* OutputExtension(int outputType);

// Fit (w, h) into the box keeping the aspect; the box is 16-bit, the sources any size, the results 16-bit.
// A box height of 0 has no ratio: it raises tvx::Error, so callers refuse it before getting here.
std::pair<uint16_t, uint16_t> ComputeFitSize(uint32_t srcWidth, uint32_t srcHeight, uint32_t boxWidth,
                                              uint32_t boxHeight);

std::string BuildOutputName(const std::string& sourcePath, const BatchSettings& settings);

// The file name a web address gives its output: the last segment of its path, without query and
// fragment, its percent escapes decoded once; "image" when that is empty, holds "/", "..", a control
// character, or starts with "-" or ".".
std::string UrlOutputName(const std::string& url);

// The output file of a run's entry: BuildOutputName of the file, or of a web address's UrlOutputName,
// with OutputTypeExtension in place of the listed type's extension when it is set.
std::string RunOutputName(const std::string& source, const BatchSettings& settings);

// OutputSubfolders as one entry per file of a list of `count` ("" for those it does not reach).
std::vector<std::string> SubfoldersOf(size_t count, const BatchSettings& settings);

// RunOutputName of entry `index`, placed in its OutputSubfolders folder when it has one.
std::string TreeOutputName(const std::string& source, size_t index, const BatchSettings& settings);

// Raises tvx::Error when an OutputSubfolders entry is absolute or climbs out of the output folder.
void CheckOutputSubfolders(const BatchSettings& settings);

// Creates the folders between OutputFolder and output, refusing links and parts that climb out.
// Returns "" or why the output cannot be placed.
std::string MakeOutputSubfolders(const std::string& output, const BatchSettings& settings);

}  // namespace tvx
