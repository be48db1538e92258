#pragma once
// The batch job: fit each listed file into the box, resample, adjust, and write it under the naming rule.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "processing/resample.h"

namespace tvx {

class TImgBitmap;
class TImgIO;
class TImgIOParams;
class TImgProc;

enum class OutputNaming { KeepOriginal, Prefix };

struct BatchSettings {
    uint16_t BoxWidth = 100;
    uint16_t BoxHeight = 75;
    TResampleFilter Filter = rfNone;
    double RotateAngle = 0;
    int32_t Brightness = 0, Contrast = 0, Saturation = 0;
    int32_t Red = 0, Green = 0, Blue = 0;
    int32_t SharpenAmount = 0;
    int Effect = 0;  // 0..8 presets, 9 grey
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

// Captions of the window's lists, in value order: the filter list (rfNone .. rfBicubic), the effect list,
// the output types and the four quality choices with their JpegQuality values.
inline constexpr const char* kFilterCaptions[12] = {"None",    "Triangle", "Hermite",    "Bell",
                                                    "BSpline", "Lanczos3", "Mitchell",   "Nearest",
                                                    "Linear",  "FastLinear", "Bilinear", "Bicubic"};
inline constexpr const char* kEffectCaptions[10] = {"None",      "Blur",      "Edge",     "Emboss",   "HighPass1",
                                                    "HighPass2", "HighPass3", "LowPass1", "LowPass2", "GrayScale"};
inline constexpr const char* kOutputTypeCaptions[4] = {"JPEG (*.jpg)", "GIF (*.gif)", "Windows Bitmap (*.bmp)",
                                                       "PNG (*.png)"};
inline constexpr const char* kQualityCaptions[4] = {"Low", "Med", "High", "Max"};
inline constexpr int kQualityValues[4] = {25, 50, 75, 100};
constexpr int kGrayScaleEffect = 9;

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

// --- the per-file image pipeline (the batch, the tests and the live preview all use it) ---

// Width and height of an output image.
using FitSize = std::pair<uint16_t, uint16_t>;

// The size the box gives an image of source's size.
FitSize FitSizeOf(const TImgBitmap& source, const BatchSettings& settings);

// Loads source into the container attached to io and gives the size the output will have. In fast mode
// a JPEG that shrinks to at most half its size is decoded at a reduced scale; fit is still the full
// image's. A web address is fetched; with ReadByContent a file that its extension does not describe is
// read by its content, and note (when given) says so ("read as PNG by its content"). Returns "" on
// success, else why the file could not be read.
std::string LoadForBatch(TImgIO& io, const std::string& source, const BatchSettings& settings, FitSize& fit,
                         std::string* note = nullptr);

// Told, before a file is decoded, the bytes its decode will take (from its reader's header probe): the
// run's memory budget waits here while the other workers' files fill it.
using DecodeAdmission = std::function<void(int64_t bytes)>;

// Loads source and resamples it to fit into out through proc: the render's first step, in the batch's
// way. The file is opened once; its header is probed on that descriptor (admit hears the decode's
// bytes) and the read goes on from it. A JPEG file is resampled row by row as it decodes, so its whole
// picture is never held (the container attached to io stays empty); anything else is loaded whole into
// that container first. The same bytes either way. Returns what LoadForBatch
// returns.
std::string LoadResampled(TImgIO& io, const std::string& source, const BatchSettings& settings, TImgProc& proc,
                          TImgBitmap& out, std::string* note, const DecodeAdmission& admit);
std::string LoadResampled(TImgIO& io, const std::string& source, const BatchSettings& settings, TImgBitmap& out,
                          std::string* note = nullptr);

// Readies the metadata a load left in params for the output: the privacy settings, and no EXIF thumbnail
// once the rotation has turned the picture away from it.
void PrepareMetadataForSave(TImgIOParams& params, const BatchSettings& settings);

// The adjustment chain (rotation, brightness/contrast/saturation, RGB, sharpen, effect) on the container
// attached to proc.
void ApplyAdjustments(TImgProc& proc, const BatchSettings& settings);

// The render from a loaded picture to the pixels the batch writes: resample to fit (the first step, which
// LoadResampled takes for the batch as it reads), then FinishRender, the adjustment chain on out (proc is
// left attached to out). The batch, the window's preview and the golden tests all come through these.
// source is not changed in any way that matters to a second call, so a preview can render again from the
// same loaded image. The form without proc uses a processing component of its own without undo, as the
// batch does.
void FinishRender(TImgProc& proc, const BatchSettings& settings, TImgBitmap& out);
void RenderBatchImage(TImgProc& proc, TImgBitmap& source, FitSize fit, const BatchSettings& settings,
                      TImgBitmap& out);
void RenderBatchImage(TImgBitmap& source, FitSize fit, const BatchSettings& settings, TImgBitmap& out);

struct BatchFileResult {
    std::string Source;
    std::string Output;  // empty when no output name applies
    bool Written = false;
    std::string Error;   // why the file was not written (empty for a damaged file skipped on purpose)
    std::string Damage;  // what was missing or broken in the file's data ("" when it was whole)
    bool Raised = false; // the error was raised inside the work rather than reported by a reader
    std::string Note;    // how the file was read when not by its extension ("read as PNG by its content")
    bool Skipped = false;     // not processed: its output was already up to date (SkipExisting)
    bool Superseded = false;  // not processed: a later file of the list has the same output name
    double Milliseconds = 0;  // time spent on the file
};

struct BatchProgress {
    virtual ~BatchProgress() = default;
    virtual void Begin(int fileCount) {}
    // Something the user should know before the files run (e.g. an output name taken by a later file).
    virtual void Warning(const std::string& text) {}
    // Called in list order, once per file, with the number of files finished so far.
    virtual void FileDone(int done, const BatchFileResult& result) {}
    virtual void End() {}
};

struct BatchSummary {
    int Written = 0;
    int Failed = 0;
    int Damaged = 0;                       // files with damaged data, written or (SkipDamaged) not
    int Skipped = 0;                       // outputs already up to date (SkipExisting)
    std::vector<BatchFileResult> Results;  // in list order
    bool Stopped = false;                  // a failure ended the run before the end of the list
    bool Interrupted = false;              // Interrupt ended the run
};

// Runs the whole list. A file that fails is reported and skipped (or ends the run with StopAtError);
// nothing is written for it. When several files map to one output name only the last of them in the
// list is processed; the earlier ones fail up front as superseded. Raises tvx::Error before touching any
// file when the settings cannot run (box height 0, a value outside its table).
BatchSummary RunBatch(const std::vector<std::string>& files, const BatchSettings& settings,
                      BatchProgress* progress);

// The readable images of a folder (by extension, any letter case; no hidden files, no subfolders) as
// full paths, in name order. When the folder cannot be listed the result is empty and error, when given,
// says why ("" otherwise).
std::vector<std::string> ListFolderImages(const std::string& folder, std::string* error = nullptr);

// --- inputs beyond one folder (input_tree.cpp) ---

struct TreeImage {
    std::string Path;       // full path, as the folder was given + the path inside it
    std::string Subfolder;  // the folder it stands in, relative to the listed folder ("" at the top)
};

// The readable images of a folder at every depth (hidden files and folders left out), sorted by path
// part by part. Symbolic links to folders are not followed and no folder is read twice, so loops are
// impossible; skipFolder (the output folder, when it exists) is never entered. A sub-folder that cannot
// be listed is added to problems; when the folder itself cannot be listed the result is empty and error
// says why.
std::vector<TreeImage> ListFolderTree(const std::string& folder, const std::string& skipFolder,
                                      std::vector<std::string>* problems = nullptr, std::string* error = nullptr);

// The entries of a list file: one per line (a trailing CR dropped), or separated by NUL bytes; empty
// entries are left out. "-" reads the standard input. When the file cannot be read the result is empty
// and error says why.
std::vector<std::string> ReadInputList(const std::string& listFile, bool nulSeparated, std::string* error);

// OutputSubfolders as one entry per file of a list of `count` ("" for those it does not reach).
std::vector<std::string> SubfoldersOf(size_t count, const BatchSettings& settings);

// RunOutputName of entry `index`, placed in its OutputSubfolders folder when it has one.
std::string TreeOutputName(const std::string& source, size_t index, const BatchSettings& settings);

// Raises tvx::Error when an OutputSubfolders entry is absolute or climbs out of the output folder.
void CheckOutputSubfolders(const BatchSettings& settings);

// Creates the folders between OutputFolder and output, refusing links and parts that climb out.
// Returns "" or why the output cannot be placed.
std::string MakeOutputSubfolders(const std::string& output, const BatchSettings& settings);

// What a run would do, reading and writing no image: every entry's output and, for an entry refused up
// front (superseded, not a regular file, replacing a source), why. Warnings are those RunBatch gives.
struct BatchPlanEntry {
    std::string Source;
    std::string Output;
    std::string Refusal;  // "" when the file would be processed
    bool Skipped = false;  // refused as work already done (SkipExisting), not as a failure
};
std::vector<BatchPlanEntry> PlanBatch(const std::vector<std::string>& files, const BatchSettings& settings,
                                      std::vector<std::string>* warnings);

// Handles one file with its own I/O and processing state (what each worker runs).
BatchFileResult ProcessOneFile(const std::string& source, const BatchSettings& settings);

}  // namespace tvx
