/*
 * Defines the per-thread interrupt poller pointer, which starts out null.
 */
#include "zerkol/util/interrupt.h"

namespace zerkol::util::detail {

constinit thread_local InterruptPoller* t_interrupt_poller = nullptr;

}  // namespace zerkol::util::detail
