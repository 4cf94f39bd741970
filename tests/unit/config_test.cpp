#include "config.h"

#include <sstream>

#include "capture.h"
#include "cloud_sim/engine.h"
#include "link/tls.h"

namespace {

std::atomic<time_t> g_clock_lag{0};

const std::string good = R"({"cloud":{"domain":"d","port":1},
"default":{"heartbeat_interval_ms":2,"request_timeout_ms":3,"max_message_number":4,
"max_client_number":5,"cer_file":"c"},"module":{"cloud_kit":"k"}})";

// The same with one part, which must be there, replaced.
std::string changed(const std::string& from, const std::string& to) {
    const size_t at = good.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return std::string(good).replace(at, from.size(), to);
}

}  // namespace

// The wall clock of the whole program, of OpenSSL as well.
extern "C" time_t time(time_t* copy) noexcept {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= g_clock_lag;
    return copy == nullptr ? now.tv_sec : *copy = now.tv_sec;
}

struct config_test : captured_t {
    using config_ptr = owned_t<config_t, config_free>;

    const folder_t folder;

    static config_ptr load_with(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        optind = 1;
        return config_ptr(config_load(static_cast<int>(arguments.size()), argv.data()));
    }
    config_ptr load(const std::string& content) const {
        log.clear();
        return load_with({"prog", "-c", folder.file("a.cfg", content)});
    }
};

TEST_F(config_test, what_is_let_through) {
    const std::pair<std::string, const char*> cases[] = {
        {good, "certificate:      c"},
        {changed("\"port\":1", "\"port\":65535"), "port:             65535"},
        {changed(":5", ":1e12"), "maximum client:   2147483647"},
        {good + " and more", "memory limit(kb): 0"},
        {changed("\"cer_file\"", "\"mem_limit_kb\":6,\"cer_file\""), "memory limit(kb): 6"},
        {changed("\"c\"", "7"), "certificate:      null"},
        {good, "cloud-kit:        k"},
        {changed("module", "x"), "cloud-kit:        null"},
        {changed("{\"cloud_kit\":\"k\"}", "7"), "cloud-kit:        null"},
    };
    for (const auto& [content, line] : cases) {
        EXPECT_NE(load(content), nullptr) << content;
        EXPECT_TRUE(log.has(std::string("- ") + line + "\n")) << line;
    }
}

TEST_F(config_test, what_is_refused_and_why) {
    const struct {
        std::string content;
        const char* reason;
        int code;
    } cases[] = {
        {"[]", "- fail to load the configure, node \"cloud\" does not exist", -10100},
        {changed("\"d\"", "7"), "fail to load the cloud.domain", -10000},
        {changed("\"k\"", "7"), "fail to load the module.cloud_kit", -10000},
        {changed("\"d\"", "\"\""), "cloud.domain is NULL or empty", -20107},
        {changed("\"port\":1", "\"port\":0"), "cloud.port is out of range, port=0", -20106},
        {changed("\"port\":1", "\"port\":65536"), "out of range, port=65536", -20106},
        {changed("\"port\":1", "\"port\":\"1\""), "out of range, port=0", -20106},
        {changed(":2,", ":0,"), "heartbeat_interval_ms is out of range, value=0", -20106},
        {changed(":3,", ":-1,"), "request_timeout_ms is out of range, value=-1", -20106},
        {changed(":4,", ":0.9,"), "max_message_number is out of range, value=0", -20106},
        {changed(":5,", ":null,"), "max_client_number is out of range, value=0", -20106},
    };
    const std::string failed = "fail to load the configure, error=";
    for (const auto& c : cases) {
        EXPECT_EQ(load(c.content), nullptr);
        EXPECT_TRUE(log.has(std::string(c.reason) + "\n")) << c.reason;
        EXPECT_TRUE(log.has(failed + std::to_string(c.code) + "\n")) << c.reason;
    }
    for (const char* const name :
         {"cloud", "domain", "port", "default", "cer_file", "heartbeat_interval_ms",
          "request_timeout_ms", "max_message_number", "max_client_number"}) {
        EXPECT_EQ(load(changed(name, "x")), nullptr);
        EXPECT_TRUE(log.has(failed + "-10100\n") && log.has(name)) << name;
    }
    const std::string all = log.text(), mark = "\ndefault config:\n";
    const size_t begin = all.find(mark) + mark.size();
    const std::string sample = all.substr(begin, all.find("\n}\n", begin) + 3 - begin);
    EXPECT_EQ(sample.find(' '), std::string::npos);
    EXPECT_NE(load(sample), nullptr);
}

TEST_F(config_test, the_command_line_and_the_file) {
    folder.file("config.cfg", good);
    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(folder.path);
    EXPECT_EQ(load_with({"prog", "-c", "none"}), nullptr);
    EXPECT_TRUE(log.has("- fail to open the configure file, error=2, path=none\n"));
    EXPECT_EQ(load(""), nullptr);
    EXPECT_TRUE(log.has("- fail to parse the configure\n"));
    EXPECT_FALSE(log.has("default config:"));
    log.clear();
    EXPECT_NE(load_with({"prog"}), nullptr);
    EXPECT_NE(load_with({"prog", "-c", "none", "x", "-c", "config.cfg"}), nullptr);
    EXPECT_EQ(load_with({"prog", "config.cfg"}), nullptr);
    std::filesystem::current_path(here);
    EXPECT_TRUE(
        log.has("\nprog -c <path>\n\t-c <path>\t the configure path.\nor\nprog\n\tto load "
                "the default configure \"config.cfg\" in the current directory.\n"));
    EXPECT_FALSE(log.has("ERROR"));
}

struct config_link_test : config_test {
    const std::string before = std::filesystem::current_path();
    sim_config_t sim_config;
    sim_handle_t sim;

    config_link_test() {
        std::filesystem::current_path(folder.path);
        sim_config.made = sim_made_t::by_ca;
        sim = sim_start(sim_config);
        folder.file("ca", sim_ca(sim.get()));
        folder.file("me", sim_client_certificate(sim.get(), "me"));
        folder.file("other", sim_client_certificate(sim.get(), "other"));
        folder.file("text", "no certificate\n");
        folder.file("locked",
                    "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
                    "AES-128-CBC,00000000000000000000000000000000\n\n"
                    "AAAA\n-----END EC PRIVATE KEY-----\n");
    }
    ~config_link_test() override { std::filesystem::current_path(before); }

    config_ptr load_link(const std::string& domain, const std::string& cer_file,
                         const std::string& link) const {
        std::string content = changed("\"c\"}", cer_file + R"(},"link":)" + link);
        return load(content.replace(content.find("\"d\""), 3, domain));
    }
};

// cloud.domain | default.cer_file | link | code | each error
const char* const refused = R"("a" | "ca" | 7 | -10100 | link is not an object
"a" | "ca" | {},"Link":{} | -10100 | link is given twice
"a" | "ca" | {"veryfy":true} | -10100 | link.veryfy is not known
"a" | "ca" | {"jitter":true,"Jitter":true} | -10100 | link.jitter is given twice
"a" | "ca" | {"recover":"true"} | -10100 | link.recover is neither true nor false
"a" | "ca" | {"server_name":""} | -20106 | link.server_name is empty
"a" | "ca" | {"server_name":"a..b"} | -20106 | link.server_name is neither a host name nor an address, value=a..b
"a" | "ca" | {"server_name":"::1"} | -20106 | link.server_name is an address, which only link.verify can use, value=::1
"1.2.3" | "ca" | {"verify":true} | -20106 | cloud.domain, which link.verify needs, is neither a host name nor an address, value=1.2.3
"a" | 7 | {"verify":true} | -10100 | default.cer_file is not a text, which link.verify needs
"a" | "none" | {"verify":true} | -10100 | default.cer_file can't be read: No such file or directory, path=none
"a" | "text" | {"verify":true} | -10100 | default.cer_file holds no usable certificate: no certificate or crl found, path=text
"a" | "ca" | {"key":7} | -10100 | link.key is not a text | link.key is given without link.certificate
"a" | "ca" | {"certificate":".","key":"text"} | -10100 | link.certificate can't be read: Is a directory, path=. | link.key holds no usable private key: unsupported, path=text
"a" | "ca" | {"certificate":"me","key":"locked"} | -10100 | link.key holds no usable private key without a pass phrase: interrupted or cancelled, path=locked
"a" | "ca" | {"certificate":"me","key":"other"} | -20106 | link.key does not fit link.certificate, path=other
"a" | "ca" | {"certificate":"me","key":"other","verify":1,"x":1} | -10100 | link.verify is neither true nor false | link.x is not known | link.key does not fit link.certificate, path=other
)";

TEST_F(config_link_test, what_is_refused_and_why) {
    std::istringstream rows(refused);
    for (std::string row; std::getline(rows, row);) {
        std::vector<std::string> cells;
        for (size_t at = 0, end = 0; end != std::string::npos; at = end + 3) {
            end = row.find(" | ", at);
            cells.push_back(row.substr(at, end - at));
        }
        EXPECT_EQ(load_link(cells[0], cells[1], cells[2]), nullptr) << row;
        std::vector<std::string> errors(cells.begin(), cells.begin() + 4);
        cells.push_back("fail to load the configure, error=" + cells[3]);
        cells.push_back("fail to load the configure");
        std::istringstream lines(log.text());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("ERROR |") != std::string::npos) {
                errors.push_back(line.substr(line.find("| - ") + 4));
            }
        }
        EXPECT_EQ(errors, cells);
    }
}

TEST_F(config_link_test, a_clock_that_is_not_set_is_named_as_the_reason) {
    constexpr time_t year_s = 366L * 24 * 3600;
    const config_ptr config = load_link("\"localhost\"", "\"ca\"", R"({"verify":true})");
    for (const bool is_set : {true, false}) {
        g_clock_lag = is_set ? year_s : time(nullptr) - year_s;
        log.clear();
        tls_t tls;
        const std::atomic<bool> interrupted = false;
        EXPECT_EQ(tls_open(&tls, "127.0.0.1", sim_port(sim.get()), 20000, nullptr, config->link,
                           &interrupted),
                  CLOUD_SVR_E_NO_CONNECTION);
        g_clock_lag = 0;
        tls_close(&tls);
        EXPECT_TRUE(log.has("refused: certificate is not yet valid, depth="));
        EXPECT_EQ(log.has("the clock of the device is not set"), !is_set);
    }
}
