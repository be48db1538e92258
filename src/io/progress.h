#pragma once
// The progress protocol between the I/O component and a reader or writer: percentages, a cancel, why an
// operation failed and what a load found damaged.
#include <cstdint>
#include <functional>
#include <string>

namespace tvx {

class TImgIO;

// Handed to every reader and writer.
struct ProgressRec {
    std::function<void(TImgIO* sender, int percent)> fn;  // the component's internal progress handler
    TImgIO* Sender = nullptr;
    double per = 0;  // per-unit factor, typically 100 / height
    double val = 0;  // running value
    uint8_t* Aborting = nullptr;
    std::string* Reason = nullptr;  // why Aborting was set
    std::string* Damage = nullptr;  // what a reader found missing or broken in data it still delivered

    void Report(int percent) const {
        if (fn) fn(Sender, percent);
    }
    bool Aborted() const { return Aborting && *Aborting; }
    // Sets Aborting and records the reason (the first reason wins).
    void Fail(const std::string& reason) const;
    // A load that goes on with what it has (data cut short, a damaged part skipped) says so here, without
    // Aborting: the image is delivered, and the caller tells the user (the first note wins).
    void Damaged(const std::string& what) const {
        if (Damage && Damage->empty()) *Damage = what;
    }
};

}  // namespace tvx
