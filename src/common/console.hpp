// The error console that both programs share: progress and results go to standard output, one
// error line to standard error.
//
// One rule frames every error: ReportError writes "error: ", the formatted message and one line
// feed. The few messages of the builder whose framing is fixed otherwise (one without the prefix,
// and those that begin with a line feed to leave a progress line that is still open) are written
// whole with ReportRawError. Both flush standard output first, so that an error lands below what
// was printed before it even when both streams go to one file or pipe.
#ifndef TARNVIK_COMMON_CONSOLE_HPP
#define TARNVIK_COMMON_CONSOLE_HPP

namespace tarnvik {

void ReportError(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));

void ReportRawError(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));

// The message for a tree that changed while it was packed (between the two passes, or a file as it
// was read), with the root as typed; it is written once the progress line is closed.
void ReportChangedTree(const char* pRootSourceDirectory);

} // namespace tarnvik

#endif
