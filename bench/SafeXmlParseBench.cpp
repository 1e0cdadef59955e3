// SafeXmlParse's scan, which reads a text before TinyXML parses it (measureXmlText), beside two
// references on the same text: a pass at memory speed (memchr for a byte the text does not hold)
// and TinyXML's own parse, as the manager runs it. Texts: the example configuration, a
// configuration of 40 MiB of ordinary settings (some 590,000 props) as a large save sends it,
// and an attribute text of 64 MiB that the scan admits with about the most work for TinyXML's
// duplicate check: one element of as many 512 KiB names as it admits, which differ only in their
// last bytes, their values filling the rest. (Of the counts, name lengths, shared prefixes and
// equal or different lengths tried, equal names from 64 KiB to 512 KiB that differ at their end
// cost the most, all about alike.)
//
// Compare medians of alternating runs, for instance:
//   qm_safe_xml_parse_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                           --benchmark_report_aggregates_only=true
// and divide the scan's median by the parse's (the share of the parse the scan adds) and by
// memchr's (how far the scan is from reading its text once at memory speed).
#include "ValueElementEncoderDecoder.h"
#include "quillmark/SafeXmlParse.h"

#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string exampleConfiguration() {
    std::ifstream in(QM_SOURCE_DIR "/examples/quillmark_agentd.xml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Settings "Setting0" = "value 0" and on, their values in Base64, as a client saves them.
std::string largeConfiguration() {
    std::string text =
        "<?xml version=\"1.0\"?>\n<quillmark_agentd_config>\n\t<GeneralProperties>\n";
    for (std::size_t n = 0; text.size() < (40u << 20); ++n) {
        text += "\t\t<prop><key>Setting" + std::to_string(n) + "</key><value>" +
                quillmark::ValueElementEncoderDecoder::base64Encode("value " + std::to_string(n)) +
                "</value></prop>\n";
    }
    return text + "\t</GeneralProperties>\n</quillmark_agentd_config>\n";
}

// One element of `count` attributes whose names of `nameLength` bytes differ only in their last
// bytes, each value of `valueLength` bytes.
std::string longNames(std::size_t count, std::size_t nameLength, std::size_t valueLength) {
    std::string text = "<r";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        text += " " + std::string(nameLength - number.size(), 'n') + number + "='" +
                std::string(valueLength, 'v') + "'";
    }
    return text + "/>";
}

std::string heaviestAttributes() {
    const std::size_t nameLength = 512 << 10, sizeLimit = 64 << 20;
    const auto admitted = [&](std::size_t count) {
        const std::string names = longNames(count, nameLength, 0);
        return names.size() <= sizeLimit &&
               quillmark::measureXmlText(names.data(), names.size()).attributeBytesCompared <=
                   quillmark::kMaxXmlAttributeBytesCompared;
    };
    // The most names admitted: in [low, high).
    std::size_t low = 1, high = sizeLimit / nameLength + 1;
    while (high - low > 1) {
        const std::size_t middle = (low + high) / 2;
        (admitted(middle) ? low : high) = middle;
    }
    const std::size_t names = longNames(low, nameLength, 0).size();
    return longNames(low, nameLength, (sizeLimit - names) / low);
}

// The text of argument 0 (the example), 1 (the large configuration) or 2 (the attributes), each
// made on first use.
const std::string& textOf(const benchmark::State& state) {
    if (state.range(0) == 0) {
        static const std::string example = exampleConfiguration();
        return example;
    }
    if (state.range(0) == 1) {
        static const std::string large = largeConfiguration();
        return large;
    }
    static const std::string attributes = heaviestAttributes();
    return attributes;
}

void countBytes(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_SafeXmlParseScan(benchmark::State& state) {
    const std::string& text = textOf(state);
    for (auto _ : state) {
        const quillmark::XmlTextShape shape = quillmark::measureXmlText(text.data(), text.size());
        benchmark::DoNotOptimize(shape);
    }
    countBytes(state, text);
}

void BM_Memchr(benchmark::State& state) {
    const std::string& text = textOf(state);
    for (auto _ : state) {
        const void* found = std::memchr(text.data(), '\x01', text.size());
        benchmark::DoNotOptimize(found);
    }
    countBytes(state, text);
}

void BM_TinyXmlParse(benchmark::State& state) {
    const std::string& text = textOf(state);
    for (auto _ : state) {
        TiXmlDocument document;
        document.SetTabSize(0);
        document.Parse(text.c_str());
        benchmark::DoNotOptimize(document.Error());
    }
    countBytes(state, text);
}

BENCHMARK(BM_SafeXmlParseScan)->ArgName("text")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memchr)->ArgName("text")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TinyXmlParse)->ArgName("text")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
