#pragma once
// Heat sources of a thermal network modelled as a circuit: the power enters
// the junction node's row as an injected current (b_extra row = -P, the b
// side of M*x + b = 0). Stateless; they supply no reset. Writes to the same
// row replace each other (the later block wins).
#include <string>

#include "zerkol/blockchain/block_chain.h"

namespace zerkol::thermal {

// P = P_ref; also written to power_channel unless it is empty.
void add_thermal_power_injection_to_chain(blockchain::BlockChain& chain, blockchain::InputRef P_ref,
                                          int junction_node_idx, std::string power_channel);

// Conduction loss P = R*i^2 of the current i_ref.
void add_resistive_power_injection_to_chain(blockchain::BlockChain& chain, double R_ohm, blockchain::InputRef i_ref,
                                            int junction_node_idx, std::string power_channel);

}  // namespace zerkol::thermal
