/*
 * Describes a small WaveNet as plain structs, turns that description into a JSON model
 * configuration, and computes the expected output from the same description. The constructor walks
 * the shape and takes weights off one running position, so the order of its Dense and Conv calls
 * is the weight layout itself. Step then pushes one sample through the layer arrays, carrying a
 * layer signal and a head accumulator from array to array, then through the scale and the optional
 * head convolutions. The convolutions keep their past inputs between calls, so frames must be
 * given in time order, and a new signal needs a new object.
 */
#pragma once

// A slow, obviously correct WaveNet for the tests: one frame at a time, in
// double precision, every convolution a direct sum over stored past frames.
// It reads the flat weight list in the documented order by itself.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nam_test {

// Gated and Blended double the rows of the layer's convolution and mixin: the first half feeds the
// main activation, the second half a sigmoid that controls it.
enum class Gate { None, Gated, Blended };

struct RefFiLM {
    bool active = false;
    bool shift = true;
};

// FiLM points in the layer's weight order.
inline const std::vector<std::string>& FiLMKeys() {
    // The position in this list is the index f used for LayerState::films and for the dims table
    // in the constructor, so the three must change together.
    static const std::vector<std::string> keys = {
        "conv_pre_film",       "conv_post_film",       "input_mixin_pre_film", "input_mixin_post_film",
        "activation_pre_film", "activation_post_film", "layer1x1_post_film",   "head1x1_post_film"};
    return keys;
}

// One stack of dilated layers. The layer count comes from dilations, and kernels and gates are
// indexed with the same l, so all three need the same length.
struct RefArray {
    int inputSize = 1;
    int conditionSize = 1;
    int channels = 4;
    int bottleneck = 4;
    int headSize = 1;
    int headKernel = 1;
    bool headBias = false;
    std::vector<int> kernels{3, 3, 3};
    std::vector<int> dilations{1, 2, 4};
    std::vector<Gate> gates{Gate::None, Gate::None, Gate::None};
    bool layer1x1 = true;
    // The layers' (input) activation, by its name in a model file.
    std::string activation = "Tanh";
    bool head1x1 = false;
    // Read only when head1x1 is set; otherwise the head path is bottleneck wide.
    int head1x1Out = 0;
    std::map<std::string, RefFiLM> films;
};

struct RefHead {
    bool present = false;
    int channels = 3;
    int outChannels = 1;
    std::vector<int> kernels{1};
};

// Arrays are chained: each later inputSize must equal the previous array's channels, and the
// previous headSize must equal the head width of the next array, because its head accumulator
// starts from that output.
struct RefModel {
    std::vector<RefArray> arrays;
    RefHead head;
};

// Writes the shape only, no weights. The secondary activation is fixed to Sigmoid because Step
// applies a sigmoid to the second half of a gated or blended layer whatever the main activation
// is.
inline nlohmann::json RefConfig(const RefModel& model) {
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& a : model.arrays) {
        nlohmann::json gates = nlohmann::json::array();
        for (const Gate g : a.gates) {
            gates.push_back(g == Gate::None ? "none" : g == Gate::Gated ? "gated" : "blended");
        }
        nlohmann::json la = {
            {"input_size", a.inputSize},
            {"condition_size", a.conditionSize},
            {"channels", a.channels},
            {"bottleneck", a.bottleneck},
            {"kernel_sizes", a.kernels},
            {"dilations", a.dilations},
            {"activation", a.activation},
            {"gating_mode", gates},
            {"secondary_activation", "Sigmoid"},
            {"head", {{"out_channels", a.headSize}, {"kernel_size", a.headKernel}, {"bias", a.headBias}}},
            {"layer1x1", {{"active", a.layer1x1}, {"groups", 1}}}};
        if (a.head1x1) {
            la["head1x1"] = {{"active", true}, {"out_channels", a.head1x1Out}, {"groups", 1}};
        }
        for (const auto& [key, film] : a.films) {
            if (film.active) {
                la[key] = {{"active", true}, {"shift", film.shift}};
            }
        }
        layers.push_back(la);
    }
    // The reference takes its scale from the last weight and does not look at this 0.5.
    nlohmann::json config = {{"layers", layers}, {"head_scale", 0.5}};
    if (model.head.present) {
        config["head"] = {{"channels", model.head.channels},
                          {"out_channels", model.head.outChannels},
                          {"kernel_sizes", model.head.kernels},
                          {"activation", "ReLU"}};
    }
    return config;
}

class ReferenceWaveNet {
public:
    using Vec = std::vector<double>;

    // Every read advances pos_, so moving, adding or skipping one shifts all weights after it.
    // Within a layer the optional 1x1 matrices come before the FiLM matrices, and an absent part
    // consumes nothing.
    ReferenceWaveNet(const RefModel& model, const std::vector<float>& weights) : model_(model), w_(weights) {
        for (const auto& a : model_.arrays) {
            ArrayState s;
            s.rechannel = Dense(a.channels, a.inputSize, false);
            for (std::size_t l = 0; l < a.dilations.size(); ++l) {
                const int width = a.gates[l] == Gate::None ? a.bottleneck : 2 * a.bottleneck;
                const int h = HeadWidth(a);
                LayerState ls;
                ls.conv = Conv(width, a.channels, a.kernels[l], true);
                ls.mixin = Dense(width, a.conditionSize, false);
                if (a.layer1x1) {
                    ls.layer1x1 = Dense(a.channels, a.bottleneck, true);
                }
                if (a.head1x1) {
                    ls.head1x1 = Dense(h, a.bottleneck, true);
                }
                // Signal width at each FiLM point, in FiLMKeys order. Points 3 and 4 still see the
                // doubled width of a gated layer; point 5 comes after gating and sees only the
                // bottleneck.
                const int dims[8] = {a.channels, width, a.conditionSize, width, width, a.bottleneck, a.channels, h};
                for (std::size_t f = 0; f < 8; ++f) {
                    const auto it = a.films.find(FiLMKeys()[f]);
                    // Points 6 and 7 act on the output of layer1x1 and head1x1, so they take no
                    // weights when that matrix is absent, even if the film is marked active.
                    const bool exists =
                        it != a.films.end() && it->second.active && (f != 6 || a.layer1x1) && (f != 7 || a.head1x1);
                    if (exists) {
                        // One row per scale, then one per offset: a gated layer with bottleneck 3
                        // has width 6, so its conv_post_film has 12 rows with shift and 6 without.
                        const int rows = (it->second.shift ? 2 : 1) * dims[f];
                        ls.films[f] = Dense(rows, a.conditionSize, true);
                        ls.filmShift[f] = it->second.shift;
                        ls.filmDim[f] = dims[f];
                    }
                }
                s.layers.push_back(ls);
            }
            s.headConv = Conv(a.headSize, HeadWidth(a), a.headKernel, a.headBias);
            arrays_.push_back(s);
        }
        if (model_.head.present) {
            int in = model_.arrays.back().headSize;
            for (std::size_t i = 0; i < model_.head.kernels.size(); ++i) {
                // Only the last convolution has outChannels outputs. With kernels {2, 3}, channels
                // 4, outChannels 1 and a last array headSize of 3, the sizes run 3 to 4, then 4 to
                // 1.
                const int out = i + 1 == model_.head.kernels.size() ? model_.head.outChannels : model_.head.channels;
                headConvs_.push_back(Conv(out, in, model_.head.kernels[i], true));
                in = out;
            }
        }
        // Must stay the last read, so that WeightCount covers the whole list.
        headScale_ = w_.at(pos_++);
    }

    // Weights the model consumed, the head scale included.
    std::size_t WeightCount() const { return pos_; }

    Vec Step(double sample) {
        // Rounds the input to single precision first; everything after it is computed in double.
        // The frame has one value and serves as both input and condition, so the first array's
        // inputSize and every conditionSize must be 1.
        const Vec x{static_cast<double>(static_cast<float>(sample))};
        const Vec& cond = x;
        Vec arrayInput = x;
        Vec headAcc;
        for (std::size_t ai = 0; ai < arrays_.size(); ++ai) {
            const RefArray& a = model_.arrays[ai];
            ArrayState& s = arrays_[ai];
            // Only the first array starts from zero; later ones add to the head convolution output
            // of the array before.
            if (ai == 0) {
                headAcc.assign(static_cast<std::size_t>(HeadWidth(a)), 0.0);
            }
            Vec h = Apply(s.rechannel, arrayInput);
            for (std::size_t l = 0; l < s.layers.size(); ++l) {
                LayerState& ls = s.layers[l];
                const Vec convIn = Film(ls, 0, h, cond);
                Vec conv = ConvStep(ls.conv, convIn, a.dilations[l]);
                conv = Film(ls, 1, conv, cond);
                Vec mix = Apply(ls.mixin, Film(ls, 2, cond, cond));
                mix = Film(ls, 3, mix, cond);
                Vec z(conv.size());
                for (std::size_t i = 0; i < z.size(); ++i) {
                    z[i] = conv[i] + mix[i];
                }
                z = Film(ls, 4, z, cond);
                const std::size_t b = static_cast<std::size_t>(a.bottleneck);
                Vec act(b);
                for (std::size_t i = 0; i < b; ++i) {
                    switch (a.gates[l]) {
                        case Gate::None:
                            act[i] = Activate(a.activation, z[i]);
                            break;
                        case Gate::Gated:
                            act[i] = Activate(a.activation, z[i]) * Sigmoid(z[b + i]);
                            break;
                        case Gate::Blended: {
                            const double s2 = Sigmoid(z[b + i]);
                            // Crossfades between the raw value and its activation: with s2 at 0.25
                            // the result is three quarters z[i] and one quarter activated z[i].
                            act[i] = (1.0 - s2) * z[i] + Activate(a.activation, z[i]) * s2;
                            break;
                        }
                    }
                }
                act = Film(ls, 5, act, cond);
                // Without layer1x1 the activation output is added to h directly, so bottleneck
                // must then equal channels.
                Vec residual = act;
                if (a.layer1x1) {
                    residual = Film(ls, 6, Apply(ls.layer1x1, act), cond);
                }
                Vec head = act;
                if (a.head1x1) {
                    head = Film(ls, 7, Apply(ls.head1x1, act), cond);
                }
                // The head takes this layer's own output, before the residual sum below is formed
                // for the next layer.
                for (std::size_t i = 0; i < headAcc.size(); ++i) {
                    headAcc[i] += head[i];
                }
                for (std::size_t i = 0; i < h.size(); ++i) {
                    h[i] += residual[i];
                }
            }
            arrayInput = h;
            // Runs once per frame and array, after the last layer has contributed; calling it more
            // often would add extra frames to its history.
            headAcc = ConvStep(s.headConv, headAcc, 1);
        }
        Vec out = headAcc;
        for (auto& v : out) {
            v *= headScale_;
        }
        // The scale has already been applied here. Each convolution is preceded by a ReLU, and
        // none follows the last one, so the final output can be negative.
        for (auto& conv : headConvs_) {
            for (auto& v : out) {
                v = std::max(v, 0.0);
            }
            out = ConvStep(conv, out, 1);
        }
        return out;
    }

private:
    struct DenseW {
        int rows = 0;
        int cols = 0;
        std::vector<double> m;  // row-major
        std::vector<double> bias;
    };
    struct ConvW {
        int out = 0;
        int in = 0;
        int kernel = 0;
        std::vector<double> w;  // [out][in][k]
        std::vector<double> bias;
        // Grows by one entry per Step and is not trimmed, so memory use rises with the length of
        // the signal.
        std::vector<Vec> history;  // every input frame so far
    };
    struct LayerState {
        ConvW conv;
        DenseW mixin;
        DenseW layer1x1;
        DenseW head1x1;
        DenseW films[8];
        bool filmShift[8] = {};
        // Zero marks a point that does not exist, and Film then passes its input through.
        int filmDim[8] = {};
    };
    struct ArrayState {
        DenseW rechannel;
        std::vector<LayerState> layers;
        ConvW headConv;
    };

    static double Sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
    // The functions as their definitions give them, in double.
    static double Activate(const std::string& name, double v) {
        if (name == "Tanh") {
            return std::tanh(v);
        }
        if (name == "Fasttanh") {
            // A rational approximation of tanh. Apart from the factor v in the numerator all terms
            // are even in v, so the result keeps the sign of v and is 0 at 0.
            const double ax = std::abs(v);
            const double x2 = v * v;
            const double num = ((0.82122666 * ax + 0.89322984) * x2 + 2.4555075 * (ax + 1.0)) * v;
            return num / (std::abs(v + 0.8146427 * v * ax) * (x2 + 2.4450665) + 2.4450665);
        }
        if (name == "Sigmoid") {
            return Sigmoid(v);
        }
        if (name == "SiLU") {
            return v * Sigmoid(v);
        }
        if (name == "ReLU") {
            return v > 0.0 ? v : 0.0;
        }
        if (name == "LeakyReLU") {
            return v > 0.0 ? v : 0.01 * v;
        }
        if (name == "Hardtanh") {
            return std::clamp(v, -1.0, 1.0);
        }
        if (name == "Softsign") {
            return v / (1.0 + std::abs(v));
        }
        // Marks the running test as failed but does not stop it; the 0.0 merely lets the
        // computation go on.
        ADD_FAILURE() << "no reference for activation " << name;
        return 0.0;
    }
    static int HeadWidth(const RefArray& a) { return a.head1x1 ? a.head1x1Out : a.bottleneck; }

    // Takes the matrix row by row, then the bias if there is one. The checked at() throws
    // std::out_of_range when the weight list is too short.
    DenseW Dense(int rows, int cols, bool bias) {
        DenseW d;
        d.rows = rows;
        d.cols = cols;
        for (int i = 0; i < rows * cols; ++i) {
            d.m.push_back(w_.at(pos_++));
        }
        if (bias) {
            for (int i = 0; i < rows; ++i) {
                d.bias.push_back(w_.at(pos_++));
            }
        }
        return d;
    }

    ConvW Conv(int out, int in, int kernel, bool bias) {
        ConvW c;
        c.out = out;
        c.in = in;
        c.kernel = kernel;
        for (int i = 0; i < out * in * kernel; ++i) {
            c.w.push_back(w_.at(pos_++));
        }
        if (bias) {
            for (int i = 0; i < out; ++i) {
                c.bias.push_back(w_.at(pos_++));
            }
        }
        return c;
    }

    static Vec Apply(const DenseW& d, const Vec& x) {
        Vec y(static_cast<std::size_t>(d.rows), 0.0);
        for (int r = 0; r < d.rows; ++r) {
            double acc = d.bias.empty() ? 0.0 : d.bias[static_cast<std::size_t>(r)];
            for (int j = 0; j < d.cols; ++j) {
                acc += d.m[static_cast<std::size_t>(r * d.cols + j)] * x[static_cast<std::size_t>(j)];
            }
            y[static_cast<std::size_t>(r)] = acc;
        }
        return y;
    }

    // Appends x before summing, so the current frame is part of the result. Each call must
    // therefore stand for exactly one frame.
    static Vec ConvStep(ConvW& c, const Vec& x, int dilation) {
        c.history.push_back(x);
        const auto t = static_cast<std::int64_t>(c.history.size()) - 1;
        Vec y(static_cast<std::size_t>(c.out), 0.0);
        for (int r = 0; r < c.out; ++r) {
            double acc = c.bias.empty() ? 0.0 : c.bias[static_cast<std::size_t>(r)];
            for (int j = 0; j < c.in; ++j) {
                for (int k = 0; k < c.kernel; ++k) {
                    // The last kernel weight meets the newest frame. With kernel 3 and dilation 2
                    // at t = 5, k = 0, 1, 2 read frames 1, 3 and 5; at t = 1 only k = 2 has a
                    // frame, and the others count as silence.
                    const std::int64_t src = t - static_cast<std::int64_t>(c.kernel - 1 - k) * dilation;
                    if (src >= 0) {
                        acc += c.w[static_cast<std::size_t>((r * c.in + j) * c.kernel + k)] *
                               c.history[static_cast<std::size_t>(src)][static_cast<std::size_t>(j)];
                    }
                }
            }
            y[static_cast<std::size_t>(r)] = acc;
        }
        return y;
    }

    static Vec Film(const LayerState& ls, std::size_t f, const Vec& x, const Vec& cond) {
        if (ls.filmDim[f] == 0) {
            return x;
        }
        // The condition yields all scales first, then all offsets, which is why the offset for i
        // sits at d + i.
        const Vec ss = Apply(ls.films[f], cond);
        const std::size_t d = static_cast<std::size_t>(ls.filmDim[f]);
        Vec y(d);
        for (std::size_t i = 0; i < d; ++i) {
            y[i] = x[i] * ss[i] + (ls.filmShift[f] ? ss[d + i] : 0.0);
        }
        return y;
    }

    RefModel model_;
    // Read only while constructing; Step works on the copies held in arrays_ and headConvs_.
    const std::vector<float>& w_;
    std::size_t pos_ = 0;
    std::vector<ArrayState> arrays_;
    std::vector<ConvW> headConvs_;
    double headScale_ = 0.0;
};

}  // namespace nam_test
