/* The engine's RAM at the library's defaults, as a Cortex-M3 firmware holds it: compiling this
 * file fails when a session, or the engine with four sessions, passes its budget. A connection of
 * the lwIP server is a session and the glue's fields (its pcb, its refused pbuf chain, its times)
 * in at most 512 bytes, and the server at four connections in at most 4 KiB: a session gets 448
 * of the 512, and the engine with four sessions 3,072 of the 4,096, the rest the glue's. */
#include <tarnvik/http_engine.h>

#define BUDGET(name, holds) typedef char name[(holds) ? 1 : -1]

BUDGET(session_fits_its_448_bytes, sizeof(tarnvik_http_session) <= 448u);
BUDGET(engine_and_four_sessions_fit_3072_bytes,
       sizeof(tarnvik_http_engine) + 4u * sizeof(tarnvik_http_session) <= 3072u);

/* Measured by their symbols' sizes. */
tarnvik_http_session tarnvik_budget_session;
tarnvik_http_engine tarnvik_budget_engine;
#if TARNVIK_HTTP_EVENTS
tarnvik_http_stream tarnvik_budget_stream;
#endif
