#pragma once
// The batch job: fit each listed file into the box, resample, adjust, and write it under the naming rule.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "processing/resample.h"

namespace tvx {

class TImgBitmap;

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
};

// Extension given to output files of each OutputType, with the dot.
const char* OutputExtension(int outputType);

// Fit (w, h) into the box keeping the aspect; 16-bit in and out. boxHeight must not be 0.
std::pair<uint16_t, uint16_t> ComputeFitSize(uint32_t srcWidth, uint32_t srcHeight, uint32_t boxWidth,
                                              uint32_t boxHeight);

std::string BuildOutputName(const std::string& sourcePath, const BatchSettings& settings);

// Steps 7-11 of the per-file pipeline on img (rotation, colour, RGB, sharpen, effect).
void ApplyAdjustments(TImgBitmap& img, const BatchSettings& settings);

struct BatchFileResult {
    std::string Source;
    std::string Output;  // empty when no output name applies
    bool Written = false;
    std::string Error;   // why the file was not written
};

struct BatchProgress {
    virtual ~BatchProgress() = default;
    virtual void Begin(int fileCount) {}
    // Called in list order, once per file, with the number of files finished so far.
    virtual void FileDone(int done, const BatchFileResult& result) {}
    virtual void End() {}
};

struct BatchSummary {
    int Written = 0;
    int Failed = 0;
    std::vector<BatchFileResult> Results;  // in list order
};

// Runs the whole list. A file that fails is reported and skipped (or ends the run with StopAtError);
// nothing is written for it.
BatchSummary RunBatch(const std::vector<std::string>& files, const BatchSettings& settings,
                      BatchProgress* progress);

// Handles one file with its own I/O and processing state (what each worker runs).
BatchFileResult ProcessOneFile(const std::string& source, const BatchSettings& settings);

}  // namespace tvx
