// Prints the window's open dialog filters, one per line, as the dialog gets them.
#include <iostream>

#include "app/batch_window.h"
#include "io/engine.h"

int main() {
    tvx::StartEngine();
    for (const QString& f : DialogNameFilters()) std::cout << f.toStdString() << "\n";
}
