// The tool's two output streams: progress on standard output, one error line on standard error.
#ifndef TARNVIK_DRIVER_CONSOLE_HPP
#define TARNVIK_DRIVER_CONSOLE_HPP

namespace tarnvik {

// Writes one error message to standard error. Standard output is flushed first, so that an error
// lands below the progress line it belongs to even when both streams go to one file or pipe.
void ReportError(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));

} // namespace tarnvik

#endif
