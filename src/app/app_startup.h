#pragma once
// What the program sets up before its first window: the application title, the engine's process-wide
// state and the previews dialog behind the processing component.
class QApplication;

// The program's title: the caption of its message boxes and questions.
inline constexpr const char* kApplicationTitle = "Tarvilex! 2.0";

void StartApplication(QApplication& app);
