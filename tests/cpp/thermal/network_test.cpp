/*
 * Tests the thermal network, whose junctions have Foster or Cauer chains that end at ambient or on
 * a shared heat sink. The network is stepped by advance(h, P) under constant power per junction
 * and compared with closed-form Foster step responses and with an RC network assembled by hand and
 * integrated by the trapezoidal rule. The tests also cover copying state between networks, steps
 * that allocate no heap memory, steady-state rises, the messages for invalid layouts, and the
 * constant, table and function forms of Ambient.
 */
#include "zerkol/thermal/network.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "../heap_counter.h"
#include "../test_support.h"

namespace zt = zerkol::thermal;
using zerkol::test_support::message_of;

namespace {

// Four terms with total R_th = 0.02+0.08+0.15+0.10 = 0.35 K/W and time constants from 1e-4 s to
// 0.1 s.
const zt::FosterChain kJunctionFoster{{0.02, 0.08, 0.15, 0.10}, {1e-4, 1e-3, 1e-2, 0.1}};

double foster_step(const zt::FosterChain& f, double P, double t) {
  double rise = 0.0;
  // Each term adds P*R_k*(1 - exp(-t/tau_k)); writing it as -expm1 keeps precision when t is much
  // smaller than tau_k.
  for (std::size_t k = 0; k < f.R_K_per_W.size(); ++k) rise += P * f.R_K_per_W[k] * -std::expm1(-t / f.tau_s[k]);
  return rise;
}

// Reference integration of Cm*x' = -G*x + B*p, written out in the test: the
// trapezoidal rule with a fine step (error ~ (h/tau_min)^2/12).
struct ReferenceRc {
  Eigen::MatrixXd G, Cm, B;
  Eigen::VectorXd x;
  void run(const Eigen::VectorXd& p, double t, int steps) {
    const double h = t / steps;
    // Trapezoidal step: (Cm/h + G/2) x_next = (Cm/h - G/2) x + B p. Power is constant, so both
    // half steps share B p, and the matrix is factorised once per run.
    const Eigen::MatrixXd lhs = Cm / h + 0.5 * G;
    const Eigen::MatrixXd rhs = Cm / h - 0.5 * G;
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(lhs);
    for (int k = 0; k < steps; ++k) x = lu.solve(rhs * x + B * p);
  }
};

// Stamps value between nodes a and b; b < 0 means ambient, so only the diagonal of a is touched.
// The same stamp serves conductances in G and capacitances in Cm.
void stamp(Eigen::MatrixXd& m, int a, int b, double value) {
  m(a, a) += value;
  if (b >= 0) {
    m(b, b) += value;
    m(a, b) -= value;
    m(b, a) -= value;
  }
}

}  // namespace

TEST(ThermalNetwork, FosterStepResponseMatchesItsClosedFormForAnyStepLengths) {
  // Each junction is {name, chain, heat sink index}; -1 puts it straight on ambient.
  zt::ThermalNetwork net({{{"Q1", kJunctionFoster, -1}}, {}});
  ASSERT_EQ(net.num_modes(), 4u);
  const double P = 100.0;
  double t = 0.0;
  double worst = 0.0;
  // Uneven steps: 1e-5 s, then steps growing to 0.02 s, up to 1 s.
  for (double h = 1e-5; t < 1.0; h = std::min(h * 1.07, 0.02)) {
    net.advance(h, &P);
    t += h;
    worst = std::max(worst, std::fabs(net.junction_rise(0) - foster_step(kJunctionFoster, P, t)));
  }
  EXPECT_LT(worst, 1e-9);
  EXPECT_NEAR(net.junction_rise(0), 35.0, 1.6e-3);  // 10*exp(-10) short of R_th*P at t = 1 s
}

TEST(ThermalNetwork, FosterChainsOnASharedFosterSinkAddTheSinkRiseOfTheTotalPower) {
  const zt::FosterChain sink{{0.05, 0.2}, {0.5, 5.0}};
  const zt::FosterChain other{{0.3, 0.4}, {2e-3, 4e-2}};
  zt::ThermalNetwork net({{{"Q1", kJunctionFoster, 0}, {"D1", other, 0}, {"Q2", kJunctionFoster, -1}}, {{"hs", sink}}});
  // Every mode is a given term: 4 + 2 + 4 + 2.
  EXPECT_EQ(net.num_modes(), 12u);
  // The sink carries Q1 + D1 = 65 W, while Q2 is on ambient.
  const double P[] = {40.0, 25.0, 10.0};
  for (int k = 0; k < 300; ++k) net.advance(0.01, P);
  const double t = 3.0;
  // 300 steps of 0.01 s end at t = 3 s.
  const double sink_rise = foster_step(sink, 65.0, t);
  EXPECT_NEAR(net.heat_sink_rise(0), sink_rise, 1e-9);
  EXPECT_NEAR(net.junction_rise(0), foster_step(kJunctionFoster, 40.0, t) + sink_rise, 1e-9);
  EXPECT_NEAR(net.junction_rise(1), foster_step(other, 25.0, t) + sink_rise, 1e-9);
  EXPECT_NEAR(net.junction_rise(2), foster_step(kJunctionFoster, 10.0, t), 1e-9);
  const auto rises = net.steady_rises({40.0, 25.0, 10.0});
  // At steady state each junction has its chain R times its power plus the sink's 0.25 K/W times
  // the 65 W it carries; other's chain has 0.7 K/W.
  EXPECT_NEAR(rises[0], 40.0 * 0.35 + 65.0 * 0.25, 1e-12);
  EXPECT_NEAR(rises[1], 25.0 * 0.7 + 65.0 * 0.25, 1e-12);
  EXPECT_NEAR(rises[2], 10.0 * 0.35, 1e-12);
}

TEST(ThermalNetwork, CauerChainsAndMixedSinksFollowTheirRcNetwork) {
  // Q1: a Cauer chain on a Foster sink (the sink then joins the RC network as
  // its R||C stages); D1: a Foster chain on the same sink (its power reaches
  // the sink whole). Q2: a Cauer chain to ambient whose top node has no
  // heat capacity.
  const zt::CauerChain cauer{{0.05, 0.10, 0.20}, {0.02, 0.2, 1.0}};
  const zt::FosterChain sink{{0.1, 0.15}, {0.4, 3.0}};
  const zt::CauerChain massless{{0.3, 0.2}, {0.0, 0.5}};
  zt::ThermalNetwork net({{{"Q1", cauer, 0}, {"D1", kJunctionFoster, 0}, {"Q2", massless, -1}}, {{"hs", sink}}});

  // The same network assembled by hand, nodes s0 (sink top), s1, q0, q1, q2,
  // r1. Q2's massless top node sits 0.3 K/W above r1, through which its
  // power flows whole.
  ReferenceRc ref;
  const int s0 = 0, s1 = 1, q0 = 2, q1 = 3, q2 = 4, r1 = 5;
  ref.G = Eigen::MatrixXd::Zero(6, 6);
  ref.Cm = Eigen::MatrixXd::Zero(6, 6);
  ref.B = Eigen::MatrixXd::Zero(6, 3);
  // Each Foster sink term becomes an R||C stage with C = tau/R: 0.1 K/W with 4 J/K between s0 and
  // s1, then 0.15 K/W with 20 J/K from s1 to ambient.
  stamp(ref.G, s0, s1, 1 / 0.1);
  stamp(ref.Cm, s0, s1, 0.4 / 0.1);
  stamp(ref.G, s1, -1, 1 / 0.15);
  stamp(ref.Cm, s1, -1, 3.0 / 0.15);
  // Q1's Cauer chain: resistances in series q0-q1-q2-s0, and each node's capacitance to ambient.
  stamp(ref.G, q0, q1, 1 / 0.05);
  stamp(ref.G, q1, q2, 1 / 0.10);
  stamp(ref.G, q2, s0, 1 / 0.20);
  stamp(ref.Cm, q0, -1, 0.02);
  stamp(ref.Cm, q1, -1, 0.2);
  stamp(ref.Cm, q2, -1, 1.0);
  // Q2's second stage becomes node r1, with 0.2 K/W and 0.5 J/K to ambient; the massless first
  // stage only adds 0.3 K/W times Q2's power.
  stamp(ref.G, r1, -1, 1 / 0.2);
  stamp(ref.Cm, r1, -1, 0.5);
  // Column j of B injects junction j's power: Q1 at the top of its chain, D1's whole power at the
  // sink top, Q2 at r1.
  ref.B(q0, 0) = 1.0;
  ref.B(s0, 1) = 1.0;
  ref.B(r1, 2) = 1.0;
  ref.x = Eigen::VectorXd::Zero(6);

  const std::vector<double> P = {50.0, 20.0, 30.0};
  const Eigen::VectorXd p = Eigen::Map<const Eigen::VectorXd>(P.data(), 3);
  double t = 0.0;
  // Reference steps fine against each span's fastest living mode (~1e-3 s at first).
  for (const auto& [t_next, fine_h] : {std::pair{0.05, 1e-6}, std::pair{0.4, 1e-5}, std::pair{2.0, 1e-4}}) {
    // Coarse steps of 0.005 s: 10, 70 and 320 per span. The fine reference takes 50000, 35000 and
    // 16000 steps.
    const int coarse = static_cast<int>(std::lround((t_next - t) / 0.005));
    for (int k = 0; k < coarse; ++k) net.advance(0.005, P.data());
    ref.run(p, t_next - t, static_cast<int>(std::lround((t_next - t) / fine_h)));
    t = t_next;
    SCOPED_TRACE(testing::Message() << "t=" << t);
    EXPECT_NEAR(net.junction_rise(0), ref.x[q0], 1e-6 * ref.x[q0]);
    // D1's rise is the sink top node plus its own Foster step response.
    EXPECT_NEAR(net.junction_rise(1), ref.x[s0] + foster_step(kJunctionFoster, 20.0, t), 1e-6 * ref.x[s0]);
    EXPECT_NEAR(net.junction_rise(2), ref.x[r1] + 0.3 * 30.0, 1e-6 * ref.x[r1]);
    EXPECT_NEAR(net.heat_sink_rise(0), ref.x[s0], 1e-6 * ref.x[s0]);
  }
  // Steady state: R_th*P through the chains and the shared sink.
  const auto rises = net.steady_rises(P);
  // Sink power is 50 + 20 = 70 W. Q1's Cauer chain gives 0.35 K/W, and Q2's chain gives 0.3 + 0.2
  // = 0.5 K/W.
  EXPECT_NEAR(rises[0], 50.0 * 0.35 + 70.0 * 0.25, 1e-11);
  EXPECT_NEAR(rises[1], 20.0 * 0.35 + 70.0 * 0.25, 1e-11);
  EXPECT_NEAR(rises[2], 30.0 * 0.5, 1e-11);
  // Held at that steady state, the network stays there.
  net.set_steady_state(P.data());
  net.advance(0.37, P.data());
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(net.junction_rise(j), rises[j], 1e-11);
}

TEST(ThermalNetwork, StateCarriesOverAndAStepAllocatesNothing) {
  const zt::ThermalNetworkLayout layout{{{"Q1", zt::CauerChain{{0.1, 0.2}, {0.01, 0.3}}, 0}, {"D1", kJunctionFoster, 0}},
                                    {{"hs", zt::CauerChain{{0.3}, {20.0}}}}};
  zt::ThermalNetwork a(layout), b(layout);
  const double P[] = {30.0, 12.0};
  for (int k = 0; k < 50; ++k) a.advance(1e-3, P);
  // b takes a's state; the next identical steps must then give bitwise equal rises.
  b.set_state(a.state());
  a.advance(2e-3, P);
  b.advance(2e-3, P);
  EXPECT_EQ(a.junction_rise(0), b.junction_rise(0));
  const long allocations = zerkol::test_support::count_allocations([&] {
    // Step lengths alternate between 1e-3 and 7e-4 s, so a change of step length must allocate
    // nothing either.
    for (int k = 0; k < 100; ++k) a.advance(k % 2 ? 1e-3 : 7e-4, P);
  });
  EXPECT_EQ(allocations, 0);
  a.reset();
  EXPECT_EQ(a.junction_rise(1), 0.0);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix, whatever detail follows.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { a.set_state({1.0}); }).rfind("ThermalNetwork.set_state: 1 values for", 0), 0u);
}

TEST(ThermalNetwork, InvalidChainsAreNamed) {
  struct Case {
    zt::ThermalNetworkLayout layout;
    const char* message;
  };
  const zt::FosterChain good{{0.1}, {1e-3}};
  const Case cases[] = {
      {{{{"Q1", zt::FosterChain{{}, {}}, -1}}, {}}, "ThermalNetwork: junction 'Q1': the Foster chain is empty; give at least one R"},
      {{{{"Q1", zt::FosterChain{{0.1, 0.2}, {1e-3}}, -1}}, {}},
       "ThermalNetwork: junction 'Q1': the Foster chain has 2 R and 1 tau; give one tau per R"},
      {{{{"", zt::CauerChain{{0.0}, {1.0}}, -1}}, {}},
       "ThermalNetwork: junction #0: R = 0 K/W in the Cauer chain; thermal resistances must be finite and above 0"},
      {{{{"Q1", zt::CauerChain{{0.1}, {-1.0}}, -1}}, {}},
       "ThermalNetwork: junction 'Q1': C = -1 J/K in the Cauer chain; it must be finite and at least 0"},
      {{{{"Q1", good, 1}}, {{"hs", good}}},
       "ThermalNetwork: junction 'Q1' sits on heat sink #1 but the network has 1 heat sinks"},
      {{{{"Q1", good, 0}}, {{"hs", zt::FosterChain{{0.1}, {NAN}}}}},
       "ThermalNetwork: heat sink 'hs': tau = nan s in the Foster chain"},
  };
  for (const auto& c : cases) {
    // The constructor must throw std::invalid_argument. Otherwise message_of returns "no
    // exception" or a wrong-type text, and the prefix check fails while showing that text.
    const std::string message = message_of<std::invalid_argument>([&] { zt::ThermalNetwork net(c.layout); });
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
}

TEST(Ambient, ConstantTableAndFunction) {
  EXPECT_EQ(zt::Ambient(40.0).at(123.0), 40.0);
  // The table interpolates linearly and holds its end values: t = 5 gives 35 (between 25 and 45),
  // t = 15 gives 40, t = -1 gives 25 and t = 30 gives 35.
  const auto table = zt::Ambient::table({0.0, 10.0, 20.0}, {25.0, 45.0, 35.0});
  EXPECT_EQ(table.at(-1.0), 25.0);
  EXPECT_DOUBLE_EQ(table.at(5.0), 35.0);
  EXPECT_DOUBLE_EQ(table.at(15.0), 40.0);
  EXPECT_EQ(table.at(30.0), 35.0);
  EXPECT_EQ(zt::Ambient::function([](double t) { return 20.0 + t; }).at(3.0), 23.0);
  // Equal times are rejected, and the message names the repeated value.
  EXPECT_EQ(message_of<std::invalid_argument>([] { zt::Ambient::table({0.0, 0.0}, {1.0, 2.0}); }),
            "Ambient.table: the times are not strictly increasing (0 s follows 0 s); list them in increasing order");
  EXPECT_EQ(message_of<std::invalid_argument>([] { zt::Ambient::table({0.0}, {}); })
                .rfind("Ambient.table: 1 times and 0 temperatures", 0),
            0u);
}
