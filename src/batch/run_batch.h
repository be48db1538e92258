#pragma once
// A whole run over a list of files: its plan, its workers, the results and the progress it reports.
#include <string>
#include <vector>

#include "batch/settings.h"

namespace tvx {

// What became of one file of a run; set once, where it is decided, and read by the window, the report and
// the command line's closing line.
enum class BatchFileStatus {
    Written,      // the output was written (Damage may still say the data was incomplete)
    LeftOut,      // the data was damaged and SkipDamaged left it unwritten on purpose: no failure
    Failed,       // not written: Error says why
    Skipped,      // not processed: its output was already up to date (SkipExisting); no failure
    Superseded,   // not processed: a later file of the list has the same output name
    NotReached,   // not processed: the run stopped at an earlier error
    Interrupted,  // not processed: the run was interrupted
};

struct BatchFileResult {
    std::string Source;
    std::string Output;  // empty when no output name applies
    BatchFileStatus Status = BatchFileStatus::Failed;
    std::string Error;   // why the file was not written (empty when it was, or was left out on purpose)
    std::string Damage;  // what was missing or broken in the file's data ("" when it was whole)
    bool Raised = false; // the error was raised inside the work rather than reported by a reader
    std::string Note;    // how the file was read when not by its extension ("read as PNG by its content")
    double Milliseconds = 0;  // time spent on the file

    bool Written() const { return Status == BatchFileStatus::Written; }
    // Counted as failed in the summary: every status but written, left out on purpose and skipped.
    bool Failed() const {
        return Status != BatchFileStatus::Written && Status != BatchFileStatus::LeftOut &&
               Status != BatchFileStatus::Skipped;
    }
    // The run ended before the file was handled: the file itself did not fail.
    bool NotProcessed() const {
        return Status == BatchFileStatus::NotReached || Status == BatchFileStatus::Interrupted;
    }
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
