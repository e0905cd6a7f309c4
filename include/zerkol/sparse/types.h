#pragma once
// Shared linear-algebra types: column-major sparse matrices with 32-bit
// signed indices, dense vectors of doubles.
#include <Eigen/Dense>
#include <Eigen/SparseCore>

namespace zerkol::sparse {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Vector = Eigen::VectorXd;

}  // namespace zerkol::sparse

namespace zerkol {
// The state vector: node voltages, then voltage-source currents, then
// inductor currents.
using StateVector = Eigen::VectorXd;
}  // namespace zerkol
