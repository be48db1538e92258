/*
 * Fail keeps only the first reason, then sets the abort flag.
 */
#include "io/progress.h"

namespace tvx {

void ProgressRec::Fail(const std::string& reason) const {
    if (Reason && Reason->empty()) *Reason = reason;
    if (Aborting) *Aborting = 1;
}

}  // namespace tvx
