// Fuzz target of the Name=Value parameter parser.
//
// The input is a text. It is parsed three ways: Parse on the text up to its first NUL, ParseCommandLine
// on the pieces between its NUL bytes (each piece one argument), and ParseFile on a file holding the
// whole input. Each result is compared with a small independent model of the grammar (words, "=" marks
// and comments): same success, same names and values in the same order. Then every parsed parameter is
// looked up with Find and CountOf, also with the case of its letters turned over, and its value
// converted with Scan and ScanInteger, each compared with its own reference (ASCII case folding; strtoll
// for Scan and ScanInteger), and reached by position with GetParameter. Scan and ScanInteger also run on the
// raw input as a value.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/parameters.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool IsSpace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsCommentStart(unsigned char c) { return c == '!' || c == '#' || c == ';'; }

// The grammar as tokens: words and "=" marks, comments removed. Returns false when the text is refused.
bool ModelParse(const std::string& text, Pairs& out) {
    out.clear();
    struct Token {
        bool equals;
        std::string word;
    };
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) break;
        if (IsSpace(c)) {
            ++i;
        } else if (IsCommentStart(c)) {
            while (i < text.size() && text[i] != '\n' && text[i] != 0) ++i;
        } else if (c == '=') {
            tokens.push_back({true, {}});
            ++i;
        } else {
            std::string word;
            while (i < text.size()) {
                const auto d = static_cast<unsigned char>(text[i]);
                if (d == 0 || IsSpace(d) || IsCommentStart(d) || d == '=') break;
                word.push_back(text[i]);
                ++i;
            }
            tokens.push_back({false, word});
        }
    }
    std::vector<std::size_t> marks;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (!tokens[t].equals) continue;
        // A name is a word right before the mark that is not the first word of the previous value.
        if (t == 0 || tokens[t - 1].equals) return false;
        if (t >= 2 && tokens[t - 2].equals) return false;
        // A value needs a word right after the mark.
        if (t + 1 >= tokens.size() || tokens[t + 1].equals) return false;
        marks.push_back(t);
    }
    for (std::size_t m = 0; m < marks.size(); ++m) {
        const std::size_t mark = marks[m];
        const std::size_t end = m + 1 < marks.size() ? marks[m + 1] - 1 : tokens.size();  // next name or end
        std::string value;
        for (std::size_t t = mark + 1; t < end; ++t) {
            if (!value.empty()) value.push_back(' ');
            value += tokens[t].word;
        }
        out.emplace_back(tokens[mark - 1].word, value);
    }
    return true;
}

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// Scan's reference: white space, optional sign, at least one digit, a value in the signed 32-bit range.
bool ModelScan(const char* value, std::int32_t& out) {
    const char* p = value;
    while (IsSpace(static_cast<unsigned char>(*p))) ++p;
    const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    const long long number = std::strtoll(value, nullptr, 10);
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
    out = static_cast<std::int32_t>(number);
    return true;
}

void CheckScan(const Parameter& parameter) {
    std::int32_t expected = 0;
    const bool expectedOk = ModelScan(parameter.GetValue(), expected);
    for (const char* format : {"%d%", "%d"}) {
        std::int32_t got = 0x5A5A5A5A;
        const bool ok = parameter.Scan(format, got);
        FUZZ_CHECK(ok == expectedOk, "Scan(\"%s\") of \"%s\" gave %d", format, parameter.GetValue(), ok);
        if (ok)
            FUZZ_CHECK(got == expected, "Scan of \"%s\" gave %d, not %d", parameter.GetValue(), got,
                       expected);
        else
            FUZZ_CHECK(got == 0x5A5A5A5A, "failed Scan of \"%s\" wrote its output", parameter.GetValue());
    }
    std::int32_t untouched = 7;
    FUZZ_CHECK(!parameter.Scan("%x", untouched) && untouched == 7, "Scan accepted the format %%x");

    // ScanInteger: Scan's number, and after it nothing but white space.
    bool wholeOk = expectedOk;
    if (wholeOk) {
        char* end = nullptr;
        std::strtoll(parameter.GetValue(), &end, 10);
        while (IsSpace(static_cast<unsigned char>(*end))) ++end;
        wholeOk = *end == 0;
    }
    std::int32_t got = 0x5A5A5A5A;
    const bool ok = parameter.ScanInteger(got);
    FUZZ_CHECK(ok == wholeOk, "ScanInteger of \"%s\" gave %d", parameter.GetValue(), ok);
    FUZZ_CHECK(got == (ok ? expected : 0x5A5A5A5A), "ScanInteger of \"%s\" gave %d", parameter.GetValue(),
               got);
}

// Compares a parse with the model and checks the lookups of every parameter.
void CheckList(const ParameterList& list, int result, bool modelOk, const Pairs& model, const char* how) {
    FUZZ_CHECK(result == (modelOk ? 1 : 0), "%s returned %d, the model says %d", how, result, modelOk);
    if (!modelOk) {
        FUZZ_CHECK(list.GetParameterCount() == 0, "%s failed but left %d parameters", how,
                   list.GetParameterCount());
        FUZZ_CHECK(list.Find("a", 0) == &NotFoundParameter, "%s failed but Find found something", how);
        return;
    }
    FUZZ_CHECK(list.GetParameterCount() == static_cast<int>(model.size()),
               "%s gave %d parameters, the model %zu", how, list.GetParameterCount(), model.size());
    FUZZ_CHECK(list.GetParameter(list.GetParameterCount()) == &NotFoundParameter,
               "%s: GetParameter beyond the last one found something", how);
    const char* previousEnd = nullptr;
    for (std::size_t i = 0; i < model.size(); ++i) {
        const auto& [name, value] = model[i];
        // The i-th parameter is the CountBefore-th of its name.
        int countBefore = 0;
        int count = 0;
        for (std::size_t j = 0; j < model.size(); ++j) {
            if (!SameName(model[j].first, name)) continue;
            ++count;
            if (j < i) ++countBefore;
        }
        const Parameter* p = list.Find(name.c_str(), countBefore);
        FUZZ_CHECK(p != nullptr && p->IsValid(), "%s: Find(\"%s\", %d) found nothing", how, name.c_str(),
                   countBefore);
        FUZZ_CHECK(list.GetParameter(static_cast<int>(i)) == p,
                   "%s: GetParameter(%zu) is not Find(\"%s\", %d)", how, i, name.c_str(), countBefore);
        const std::size_t nameLength = std::strlen(p->GetName());
        const std::size_t valueLength = std::strlen(p->GetValue());
        FUZZ_CHECK(nameLength > 0 && valueLength > 0, "%s: empty name or value", how);
        FUZZ_CHECK(name == p->GetName(), "%s: name \"%s\", the model \"%s\"", how, p->GetName(),
                   name.c_str());
        FUZZ_CHECK(value == p->GetValue(), "%s: value of %s \"%s\", the model \"%s\"", how, name.c_str(),
                   p->GetValue(), value.c_str());
        // Names and values are separate texts, in the order of the input.
        FUZZ_CHECK(previousEnd == nullptr || p->GetName() > previousEnd, "%s: texts overlap or out of order",
                   how);
        FUZZ_CHECK(p->GetValue() > p->GetName() + nameLength, "%s: value overlaps its name", how);
        previousEnd = p->GetValue() + valueLength;
        FUZZ_CHECK(list.CountOf(name.c_str()) == count, "%s: CountOf(\"%s\") %d, the model %d", how,
                   name.c_str(), list.CountOf(name.c_str()), count);
        // The same lookups with the case of every letter turned over.
        std::string flipped = name;
        for (char& c : flipped)
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) c = static_cast<char>(c ^ 0x20);
        FUZZ_CHECK(list.Find(flipped.c_str(), countBefore) == p, "%s: Find(\"%s\") differs from Find(\"%s\")",
                   how, flipped.c_str(), name.c_str());
        FUZZ_CHECK(list.CountOf(flipped.c_str()) == count, "%s: CountOf(\"%s\") %d, the model %d", how,
                   flipped.c_str(), list.CountOf(flipped.c_str()), count);
        FUZZ_CHECK(list.Find(name.c_str(), -1) == list.Find(name.c_str(), 0), "%s: Find(-1) is not the first",
                   how);
        FUZZ_CHECK(list.Find(name.c_str(), count) == &NotFoundParameter, "%s: Find beyond the last found one",
                   how);
        CheckScan(*p);
    }
}

// One temporary file for ParseFile, reused by every input of the process.
const char* TempPath() {
    static std::string path = [] {
        // Memory-backed when there is /dev/shm: a disk file per input would slow the fuzzer down a lot.
        for (const char* folder : {"/dev/shm", "/tmp"}) {
            std::string name = std::string(folder) + "/zfg_fuzz_parameters_XXXXXX";
            const int fd = mkstemp(name.data());
            if (fd < 0) continue;
            close(fd);
            std::atexit([] { unlink(TempPath()); });
            return name;
        }
        return std::string();
    }();
    return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Pairs model;
    ParameterList list;

    // The text up to its first NUL.
    const std::string text(input.c_str());
    bool modelOk = ModelParse(text, model);
    CheckList(list, list.Parse(text.c_str()), modelOk, model, "Parse");

    // The pieces between NUL bytes as arguments, after a program name; the same list object is reused.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == 0) {
            pieces.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<const char*> argv{"ZarnoFrameGrabber"};
    std::string joined;
    for (const auto& piece : pieces) {
        argv.push_back(piece.c_str());
        if (argv.size() > 2) joined.push_back(' ');
        joined += piece;
    }
    argv.push_back(nullptr);
    modelOk = ModelParse(joined, model);
    CheckList(list, list.ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data()), modelOk, model,
              "ParseCommandLine");

    // The whole input as a file: the text ends at its first NUL.
    const char* path = TempPath();
    if (path[0] != 0) {
        if (std::FILE* file = std::fopen(path, "wb")) {
            const bool written = std::fwrite(input.data(), 1, input.size(), file) == input.size();
            if (std::fclose(file) == 0 && written) {
                modelOk = ModelParse(text, model);
                CheckList(list, list.ParseFile(path), modelOk, model, "ParseFile");
            }
        }
    }

    // Scan on the raw text as a value, including leading white space and any byte.
    CheckScan(Parameter("x", text.c_str()));
    list.Clear();
    FUZZ_CHECK(list.GetParameterCount() == 0, "Clear left parameters");
    return 0;
}
