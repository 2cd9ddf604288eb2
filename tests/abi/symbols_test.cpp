// The shared library exports exactly the functions the public header declares, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Holds two sets of names against each other: the functions found by a regular expression in the
// header's text, and the defined dynamic symbols that nm lists for the built library. A
// declaration counts only in the form CORVANE_API int32_t CORVANE_CALL name(, so an export
// declared any other way is reported as undeclared.
std::set<std::string> DeclaredExports() {
    std::ifstream in(CORVANE_HEADER_PATH);
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    static const std::regex decl(R"(CORVANE_API\s+int32_t\s+CORVANE_CALL\s+(\w+)\s*\()");
    std::set<std::string> names;
    for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

std::set<std::string> DynamicSymbols() {
    const std::string cmd = std::string("nm -D --defined-only --format=posix '") + CORVANE_LIBRARY_PATH + "'";
    std::set<std::string> names;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream row(line);
        std::string name, type;
        row >> name >> type;
        // Data, weak and indirect-function symbols count as well as code, so a stray exported
        // variable fails the comparison too.
        if (type == "T" || type == "D" || type == "B" || type == "R" || type == "W" || type == "i") names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(Symbols, HeaderDeclaresTheWholeCatalogue) {
    const auto declared = DeclaredExports();
    EXPECT_EQ(declared.size(), 137u);
}

TEST(Symbols, LibraryExportsExactlyTheDeclaredFunctions) {
    const auto declared = DeclaredExports();
    const auto exported = DynamicSymbols();
    // Stops when popen or nm delivered nothing, instead of reporting each declared name as not
    // exported.
    ASSERT_FALSE(exported.empty()) << "nm found no dynamic symbols in " << CORVANE_LIBRARY_PATH;
    for (const auto& name : exported) EXPECT_TRUE(declared.count(name)) << "exported but not declared: " << name;
    for (const auto& name : declared) EXPECT_TRUE(exported.count(name)) << "declared but not exported: " << name;
    EXPECT_EQ(exported, declared);
}

}  // namespace
