// A display that shows nothing, so that a benchmark times the work and not the terminal.
#pragma once

#include "UpdaterDisplay.h"

namespace hxbench {

struct QuietDisplay : UpdaterDisplayInterface {
    void endProgress(bool) override {}
    void showProgress(double, const char*) override {}
    void showActivity(bool, const char*) override {}
    void showInfo(const char*) override {}
    void showError(const char*) override {}
};

}  // namespace hxbench
