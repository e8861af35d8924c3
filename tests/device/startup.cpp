// Reset and vector table for the firmware. It is linked without the C library's start files, so
// the reset code does their work: copy .data from FLASH, zero .bss, open the semihosting console
// (without it printf writes nowhere and QEMU still exits 0), run constructors, then the firmware;
// exit() hands its result to QEMU as its exit status.
#include <cstdint>
#include <cstdlib>

extern "C" {
extern std::uint32_t __data_load__[];
extern std::uint32_t __data_start__[];
extern std::uint32_t __data_end__[];
extern std::uint32_t __bss_start__[];
extern std::uint32_t __bss_end__[];
extern std::uint32_t __stack_top__[];

extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

void initialise_monitor_handles();
int FirmwareMain();

[[noreturn]] void ResetHandler() {
    std::uint32_t* pLoad = __data_load__;
    for (std::uint32_t* pWord = __data_start__; pWord < __data_end__; pWord++) {
        *pWord = *pLoad++;
    }
    for (std::uint32_t* pWord = __bss_start__; pWord < __bss_end__; pWord++) {
        *pWord = 0;
    }
    initialise_monitor_handles();
    for (void (**pConstructor)() = __init_array_start; pConstructor < __init_array_end;
         pConstructor++) {
        (*pConstructor)();
    }
    std::exit(FirmwareMain());
}

// A fault ends the run with a status that no report gives.
[[noreturn]] void FaultHandler() {
    std::_Exit(99);
}
}

namespace {

using Handler = void (*)();

struct VectorTable {
    const void* pInitialStack;
    Handler handlers[15];
};

__attribute__((section(".isr_vector"), used)) const VectorTable kVectorTable = {
    __stack_top__,
    {ResetHandler, FaultHandler, FaultHandler, FaultHandler, FaultHandler, FaultHandler, nullptr,
     nullptr, nullptr, nullptr, FaultHandler, FaultHandler, nullptr, FaultHandler, FaultHandler}};

} // namespace
