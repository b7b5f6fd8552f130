/*
 * Turns activation names and JSON settings into objects that transform float buffers in place, and
 * combines two of them for gated and blended layers. Names lead to a registry of shared objects,
 * while types with their own parameters usually get a fresh object from get_activation. The fast
 * tanh and lookup table switches work by exchanging registry entries, with the earlier entry kept
 * in a backup pointer. They therefore affect later lookups only: whoever already holds an
 * activation keeps the one it got. The registry has no lock, so switches and lookups must not run
 * at the same time.
 */
#include "engine/nam/activations.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/nam/kernels.h"
#include "engine/nam/limits.h"

namespace nam::activations {

namespace {

// Shared references to objects of static lifetime: the registry never deletes them.
template <typename T>
std::shared_ptr<Activation> make_singleton_ptr(T& object) {
    return std::shared_ptr<Activation>(&object, [](Activation*) {});
}

// The registry points at these objects without owning them. They are defined above _activations,
// and statics of one unit are destroyed in reverse order, so they outlive the entries that refer
// to them.
ActivationTanh _TANH;
ActivationHardTanh _HARD_TANH;
ActivationFastTanh _FAST_TANH;
ActivationReLU _RELU;
ActivationLeakyReLU _LEAKY_RELU(0.01f);
ActivationSigmoid _SIGMOID;
ActivationSwish _SWISH;
ActivationHardSwish _HARD_SWISH;
ActivationLeakyHardTanh _LEAKY_HARD_TANH(-1.0f, 1.0f, 0.01f, 0.01f);
ActivationPReLU _PRELU(0.01f);
ActivationSoftsign _SOFTSIGN;

// A function-local static is built on first use, so the table is ready even when another unit asks
// for it during static initialisation. Two spellings lead to LeakyHardtanh.
const std::unordered_map<std::string, ActivationType>& NameTable() {
    static const std::unordered_map<std::string, ActivationType> table = {
        {"Tanh", ActivationType::Tanh},
        {"Hardtanh", ActivationType::Hardtanh},
        {"Fasttanh", ActivationType::Fasttanh},
        {"ReLU", ActivationType::ReLU},
        {"LeakyReLU", ActivationType::LeakyReLU},
        {"PReLU", ActivationType::PReLU},
        {"Sigmoid", ActivationType::Sigmoid},
        {"SiLU", ActivationType::SiLU},
        {"Hardswish", ActivationType::Hardswish},
        {"LeakyHardtanh", ActivationType::LeakyHardtanh},
        {"LeakyHardTanh", ActivationType::LeakyHardtanh},
        {"Softsign", ActivationType::Softsign},
    };
    return table;
}

ActivationType TypeFromName(const std::string& name) {
    const auto& table = NameTable();
    const auto it = table.find(name);
    if (it == table.end()) {
        throw std::runtime_error("Unknown activation type: " + limits::EscapeForMessage(name));
    }
    return it->second;
}

// The strings have to equal the keys of _activations, because get_activation looks the result up
// there. A value outside the listed types gives nullptr, which must not be made into a
// std::string.
const char* RegistryName(ActivationType type) {
    switch (type) {
        case ActivationType::Tanh:
            return "Tanh";
        case ActivationType::Hardtanh:
            return "Hardtanh";
        case ActivationType::Fasttanh:
            return "Fasttanh";
        case ActivationType::ReLU:
            return "ReLU";
        case ActivationType::LeakyReLU:
            return "LeakyReLU";
        case ActivationType::PReLU:
            return "PReLU";
        case ActivationType::Sigmoid:
            return "Sigmoid";
        case ActivationType::SiLU:
            return "SiLU";
        case ActivationType::Hardswish:
            return "Hardswish";
        case ActivationType::LeakyHardtanh:
            return "LeakyHardtanh";
        case ActivationType::Softsign:
            return "Softsign";
    }
    return nullptr;
}

// std::tanh is a set of overloads; this wrapper gives enable_lut a plain float(*)(float) to point
// at.
float LibraryTanh(float x) {
    return std::tanh(x);
}

// The three names here are the ones that can have a lookup table; others give nullptr. The Tanh
// slot is also the one enable_fast_tanh saves to.
std::shared_ptr<Activation>* BackupSlot(const std::string& name) {
    if (name == "Tanh") {
        return &Activation::tanh_bak;
    }
    if (name == "SiLU") {
        return &Activation::silu_bak;
    }
    if (name == "Sigmoid") {
        return &Activation::sigmoid_bak;
    }
    return nullptr;
}

}  // namespace

bool Activation::using_fast_tanh = false;
std::shared_ptr<Activation> Activation::tanh_bak;
std::shared_ptr<Activation> Activation::sigmoid_bak;
std::shared_ptr<Activation> Activation::silu_bak;
std::unordered_map<std::string, std::shared_ptr<Activation>> Activation::_activations = {
    {"Tanh", make_singleton_ptr(_TANH)},
    {"Hardtanh", make_singleton_ptr(_HARD_TANH)},
    {"Fasttanh", make_singleton_ptr(_FAST_TANH)},
    {"ReLU", make_singleton_ptr(_RELU)},
    {"LeakyReLU", make_singleton_ptr(_LEAKY_RELU)},
    {"Sigmoid", make_singleton_ptr(_SIGMOID)},
    {"SiLU", make_singleton_ptr(_SWISH)},
    {"Hardswish", make_singleton_ptr(_HARD_SWISH)},
    {"LeakyHardtanh", make_singleton_ptr(_LEAKY_HARD_TANH)},
    {"PReLU", make_singleton_ptr(_PRELU)},
    {"Softsign", make_singleton_ptr(_SOFTSIGN)},
};

float fast_tanh(float x) {
    kernels::FastTanh(&x, 1);
    return x;
}

// A large negative x makes the exponential overflow to infinity, and the quotient is then 0: at x
// = -100 the result is 0, not an error.
float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

float swish(float x) {
    return x * sigmoid(x);
}

ActivationConfig ActivationConfig::simple(ActivationType type) {
    ActivationConfig config;
    config.type = type;
    return config;
}

// A plain string leaves the parameters unset, and get_activation fills in its defaults. An object
// has to carry a type; parameters that the type does not use are ignored. For LeakyReLU the object
// form sets the slope even when the key is missing, so it leads to a new object rather than the
// registry's.
ActivationConfig ActivationConfig::from_json(const nlohmann::json& j) {
    ActivationConfig config;
    if (j.is_string()) {
        config.type = TypeFromName(j.get<std::string>());
        return config;
    }
    if (!j.is_object()) {
        throw std::runtime_error("Invalid activation config: expected string or object");
    }
    if (!j.contains("type")) {
        throw std::runtime_error("Invalid activation config: object without \"type\"");
    }
    config.type = TypeFromName(j.at("type").get<std::string>());
    switch (config.type) {
        case ActivationType::LeakyReLU:
            config.negative_slope = j.value("negative_slope", 0.01f);
            break;
        case ActivationType::PReLU:
            // A single slope wins when both keys are present. With neither, both stay unset and
            // get_activation uses 0.01.
            if (j.contains("negative_slope")) {
                config.negative_slope = j.at("negative_slope").get<float>();
            } else if (j.contains("negative_slopes")) {
                auto slopes = j.at("negative_slopes").get<std::vector<float>>();
                if (slopes.empty()) {
                    throw std::runtime_error("Invalid activation config: PReLU negative_slopes must not be empty");
                }
                limits::CheckRange(static_cast<std::int64_t>(slopes.size()), 1, limits::kMaxChannels,
                                   "PReLU negative_slopes size");
                config.negative_slopes = std::move(slopes);
            }
            break;
        case ActivationType::LeakyHardtanh:
            config.min_val = j.value("min_val", -1.0f);
            config.max_val = j.value("max_val", 1.0f);
            config.min_slope = j.value("min_slope", 0.01f);
            config.max_slope = j.value("max_slope", 0.01f);
            break;
        default:
            break;
    }
    return config;
}

// Uses find rather than the index operator, which would insert an empty entry for an unknown name.
// An unknown name gives an empty pointer, which the caller has to test.
std::shared_ptr<Activation> Activation::get_activation(std::string name) {
    const auto it = _activations.find(name);
    if (it == _activations.end()) {
        return {};
    }
    return it->second;
}

// Types without parameters share the registry's object, so they follow the fast tanh and lookup
// table switches as they stand at the time of the call. PReLU and LeakyHardtanh get a new object
// on each call, and LeakyReLU does when a slope is set.
std::shared_ptr<Activation> Activation::get_activation(const ActivationConfig& config) {
    switch (config.type) {
        case ActivationType::Tanh:
        case ActivationType::Hardtanh:
        case ActivationType::Fasttanh:
        case ActivationType::ReLU:
        case ActivationType::Sigmoid:
        case ActivationType::SiLU:
        case ActivationType::Hardswish:
        case ActivationType::Softsign:
            return get_activation(std::string(RegistryName(config.type)));
        case ActivationType::LeakyReLU:
            if (config.negative_slope) {
                return std::make_shared<ActivationLeakyReLU>(*config.negative_slope);
            }
            return get_activation(std::string("LeakyReLU"));
        case ActivationType::PReLU:
            if (config.negative_slopes) {
                return std::make_shared<ActivationPReLU>(*config.negative_slopes);
            }
            return std::make_shared<ActivationPReLU>(config.negative_slope.value_or(0.01f));
        case ActivationType::LeakyHardtanh:
            return std::make_shared<ActivationLeakyHardTanh>(
                config.min_val.value_or(-1.0f), config.max_val.value_or(1.0f), config.min_slope.value_or(0.01f),
                config.max_slope.value_or(0.01f));
    }
    return {};
}

void Activation::enable_fast_tanh() {
    using_fast_tanh = true;
    // On a second call the entries are already equal; without this test the backup would be
    // overwritten with the fast version.
    if (_activations["Fasttanh"] != _activations["Tanh"]) {
        tanh_bak = _activations["Tanh"];
        _activations["Tanh"] = _activations["Fasttanh"];
    }
}

void Activation::disable_fast_tanh() {
    using_fast_tanh = false;
    // Restores only while Tanh is still the fast entry, so a lookup table installed since then
    // stays in place.
    if (_activations["Fasttanh"] == _activations["Tanh"] && tanh_bak) {
        _activations["Tanh"] = tanh_bak;
    }
}

void Activation::enable_lut(std::string function_name, float min_x, float max_x, std::size_t size) {
    float (*function)(float) = nullptr;
    if (function_name == "Tanh") {
        function = &LibraryTanh;
    } else if (function_name == "SiLU") {
        function = &swish;
    } else if (function_name == "Sigmoid") {
        function = &sigmoid;
    } else {
        throw std::runtime_error("Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");
    }
    // Two entries are the least that give a step, as the table divides by size - 1. The negated
    // comparison also refuses a NaN limit.
    if (size < 2 || !(min_x < max_x) || size > static_cast<std::size_t>(limits::kMaxBlockFloats)) {
        throw std::invalid_argument("enable_lut needs at least 2 entries and min_x < max_x");
    }
    // The table is built before the registry is touched, so a failed allocation leaves the entry
    // as it was. BackupSlot cannot give nullptr below, since the name has passed the tests above.
    auto table = std::make_shared<FastLUTActivation>(min_x, max_x, size, function);
    *BackupSlot(function_name) = _activations[function_name];
    _activations[function_name] = std::move(table);
}

void Activation::disable_lut(std::string function_name) {
    std::shared_ptr<Activation>* slot = BackupSlot(function_name);
    if (slot == nullptr) {
        throw std::runtime_error("Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
    }
    // Without a backup the current entry stays, so the registry never holds an
    // empty entry.
    if (*slot) {
        _activations[function_name] = *slot;
    }
}

void ActivationTanh::apply(float* data, long size) {
    kernels::Tanh(data, size);
}

void ActivationHardTanh::apply(float* data, long size) {
    kernels::HardTanh(data, size);
}

void ActivationFastTanh::apply(float* data, long size) {
    kernels::FastTanh(data, size);
}

void ActivationReLU::apply(float* data, long size) {
    kernels::ReLU(data, size);
}

void ActivationLeakyReLU::apply(float* data, long size) {
    kernels::LeakyReLU(data, size, negative_slope);
}

// Braces make a list of one slope; parentheses would take the number as a length.
ActivationPReLU::ActivationPReLU(float slope) : negative_slopes{slope} {}

ActivationPReLU::ActivationPReLU(const std::vector<float>& slopes) : negative_slopes(slopes) {
    if (negative_slopes.empty()) {
        throw std::invalid_argument("PReLU needs at least one slope");
    }
}

// Rows are channels, and row r takes slope r % n, so a short list repeats: with two slopes and
// five rows, rows 0, 2 and 4 take the first and rows 1 and 3 the second. The constructors keep the
// list non-empty, which the remainder needs.
template <typename M>
void ActivationPReLU::ApplyByRow(M& matrix) const {
    const auto n = static_cast<Eigen::Index>(negative_slopes.size());
    for (Eigen::Index col = 0; col < matrix.cols(); ++col) {
        for (Eigen::Index row = 0; row < matrix.rows(); ++row) {
            float& v = matrix(row, col);
            if (v <= 0.0f) {
                v *= negative_slopes[static_cast<std::size_t>(row % n)];
            }
        }
    }
}

void ActivationPReLU::apply(Eigen::MatrixXf& matrix) {
    ApplyByRow(matrix);
}

// Blocks are taken row by row too, so a block of a matrix gets the same slopes
// as the whole matrix whatever its row count.
void ActivationPReLU::apply(Eigen::Block<Eigen::MatrixXf, -1, -1, false> block) {
    ApplyByRow(block);
}

void ActivationPReLU::apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block) {
    ApplyByRow(block);
}

// With no shape to go by, the slope follows the position in the buffer. That equals the choice by
// row when the column length is a multiple of the slope count; with two slopes and columns of
// three, element 3 is row 0 but takes the second slope.
void ActivationPReLU::apply(float* data, long size) {
    const auto n = static_cast<long>(negative_slopes.size());
    for (long i = 0; i < size; ++i) {
        if (data[i] <= 0.0f) {
            data[i] *= negative_slopes[static_cast<std::size_t>(i % n)];
        }
    }
}

void ActivationSigmoid::apply(float* data, long size) {
    kernels::Sigmoid(data, size);
}

void ActivationSwish::apply(float* data, long size) {
    kernels::SiLU(data, size);
}

void ActivationHardSwish::apply(float* data, long size) {
    constexpr float kSixth = 0.16666667f;
    for (long i = 0; i < size; ++i) {
        const float x = data[i];
        // x * (x + 3) / 6 between -3 and 3; capping the first factor at 6 makes the result x from
        // there on. At x = 1 it is 4 / 6 = 0.667, at x = 5 it is 6 * 5 / 6 = 5.
        data[i] = x < -3.0f ? 0.0f : std::min(x + 3.0f, 6.0f) * (x * kSixth);
    }
}

// Each outer line starts from the limit itself, so there is no jump there. With limits -1 and 1
// and slopes 0.01, -3 becomes -1.02 and 3 becomes 1.02; values between the limits and NaN stay as
// they are.
void ActivationLeakyHardTanh::apply(float* data, long size) {
    for (long i = 0; i < size; ++i) {
        const float x = data[i];
        if (x < min_val) {
            data[i] = (x - min_val) * min_slope + min_val;
        } else if (x > max_val) {
            data[i] = (x - max_val) * max_slope + max_val;
        }
    }
}

void ActivationSoftsign::apply(float* data, long size) {
    kernels::Softsign(data, size);
}

// The entries include both ends of the range. From -1 to 1 with 5 entries the step is 0.5 and they
// sit at -1, -0.5, 0, 0.5 and 1. Needs at least two entries and does not test this itself;
// enable_lut does.
FastLUTActivation::FastLUTActivation(float min_x_, float max_x_, std::size_t size_, float (*function)(float))
    : min_x(min_x_), max_x(max_x_), size(size_), table(size_) {
    step = (max_x - min_x) / static_cast<float>(size - 1);
    inv_step = 1.0f / step;
    for (std::size_t i = 0; i < size; ++i) {
        table[i] = function(static_cast<float>(i) * step + min_x);
    }
}

float FastLUTActivation::lookup(float x) const {
    // NaN takes the first entry rather than an undefined conversion.
    const float u = !(x >= min_x) ? 0.0f : std::min(x, max_x) - min_x;
    const float f = u * inv_step;
    const auto i = static_cast<std::size_t>(f);
    // With that table, x = 0.25 gives f = 2.5, halfway between entries 2 and 3. An x at or above
    // max_x gives f = 4, the last index, where reading table[i + 1] would run past the end.
    if (i < size - 1) {
        return table[i] + (table[i + 1] - table[i]) * (f - std::trunc(f));
    }
    return table[size - 1];
}

void FastLUTActivation::apply(float* data, long size_) {
    for (long i = 0; i < size_; ++i) {
        data[i] = lookup(data[i]);
    }
}

}  // namespace nam::activations

namespace nam::gating_activations {

namespace {
// Columns handled per pass; the scratch matrices hold this many.
constexpr Eigen::Index kChunk = 32;
}  // namespace

// num_channels is half the input's row count: apply reads rows 0 to n - 1 as signal and n to 2n -
// 1 as gate. The scratch matrices are allocated once here and reused, so one object must not be
// applied from two threads at once.
GatingActivation::GatingActivation(std::shared_ptr<activations::Activation> input_activation_,
                                   std::shared_ptr<activations::Activation> gate_activation_, int num_channels_)
    : input_activation(std::move(input_activation_)),
      gate_activation(std::move(gate_activation_)),
      num_channels(num_channels_) {
    if (num_channels < 1) {
        throw std::invalid_argument("GatingActivation: number of input channels must be positive");
    }
    input_buffer.resize(num_channels, kChunk);
    gate_buffer.resize(num_channels, kChunk);
}

void GatingActivation::apply(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input,
                             Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>> output) {
    // Both halves of a run of columns are copied out before any of those
    // columns is written, so the output may overlay the input's top half.
    const Eigen::Index n = num_channels;
    // 70 columns are taken as 32, 32 and 6, which keeps the scratch size independent of the block
    // length.
    for (Eigen::Index c0 = 0; c0 < input.cols(); c0 += kChunk) {
        const Eigen::Index m = std::min(kChunk, input.cols() - c0);
        input_buffer.leftCols(m) = input.block(0, c0, n, m);
        gate_buffer.leftCols(m) = input.block(n, c0, n, m);
        // Whole columns are passed as a matrix block, so an activation with one slope per row
        // still sees the channels as rows.
        input_activation->apply(input_buffer.leftCols(m));
        gate_activation->apply(gate_buffer.leftCols(m));
        output.block(0, c0, n, m) = input_buffer.leftCols(m).cwiseProduct(gate_buffer.leftCols(m));
    }
}

BlendingActivation::BlendingActivation(std::shared_ptr<activations::Activation> input_activation_,
                                       std::shared_ptr<activations::Activation> blend_activation_, int num_channels_)
    : input_activation(std::move(input_activation_)),
      blend_activation(std::move(blend_activation_)),
      num_channels(num_channels_) {
    if (num_channels < 0) {
        throw std::invalid_argument("BlendingActivation: number of input channels must not be negative");
    }
    input_buffer.resize(num_channels, kChunk);
    activated_buffer.resize(num_channels, kChunk);
    blend_buffer.resize(num_channels, kChunk);
}

void BlendingActivation::apply(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input,
                               Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>> output) {
    const Eigen::Index n = num_channels;
    // Zero channels are allowed here, unlike in GatingActivation, and leave the output untouched.
    if (n == 0) {
        return;
    }
    for (Eigen::Index c0 = 0; c0 < input.cols(); c0 += kChunk) {
        const Eigen::Index m = std::min(kChunk, input.cols() - c0);
        input_buffer.leftCols(m) = input.block(0, c0, n, m);
        // The mix needs the signal both before and after its activation, and apply works in place,
        // so the activation gets a copy of its own.
        activated_buffer.leftCols(m) = input_buffer.leftCols(m);
        blend_buffer.leftCols(m) = input.block(n, c0, n, m);
        input_activation->apply(activated_buffer.leftCols(m));
        blend_activation->apply(blend_buffer.leftCols(m));
        // alpha is a view of blend_buffer, not a copy, so the buffer must stay unchanged until the
        // mix below is computed. An alpha of 0 passes the input and 1 the activated signal; 0.25
        // with input 2 and activated value 1 gives 1.5 + 0.25 = 1.75.
        const auto alpha = blend_buffer.leftCols(m).array();
        output.block(0, c0, n, m) =
            ((1.0f - alpha) * input_buffer.leftCols(m).array() + activated_buffer.leftCols(m).array() * alpha).matrix();
    }
}

}  // namespace nam::gating_activations
