#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"

#include <QMap>

#include <gtest/gtest.h>

namespace {

using Norvex::Tracking::HttpProxy;
using Form = HttpProxy::Form;

// What a text reads as: "DIRECT", "UNUSABLE", or host:port with the credentials after a "|".
QString Read(const HttpProxy& proxy)
{
    if (proxy.IsDirect())
        return QStringLiteral("DIRECT");
    if (!proxy.IsUsable())
        return QStringLiteral("UNUSABLE");
    QString text = proxy.Address();
    if (proxy.HasCredentials())
        text += QLatin1Char('|') + proxy.User() + QLatin1Char('|') + proxy.Password();
    return text;
}

TEST(HttpProxy, ReadsProxyTexts)
{
    const struct
    {
        const char* text;
        Form form;
        const char* read;
    } cases[] = {
        {"DIRECT", Form::Setting, "DIRECT"},
        {"http://proxy.corp:3128", Form::Setting, "proxy.corp:3128"},
        {"HTTP://Proxy.Corp:3128/", Form::Setting, "proxy.corp:3128"},
        {"http://alice:s3cret@proxy.corp:3128", Form::Setting, "proxy.corp:3128|alice|s3cret"},
        {"http://al%20ice:s3%3Acret%40x@proxy.corp:3128", Form::Setting, "proxy.corp:3128|al ice|s3:cret@x"},
        {"http://alice:s3cret@x@proxy.corp:3128", Form::Setting, "proxy.corp:3128|alice|s3cret@x"},
        {"http://alice@proxy.corp:3128", Form::Setting, "proxy.corp:3128|alice|"},
        {"http://[::1]:8080", Form::Setting, "[::1]:8080"},
        {"http://[fe80::1%eth0]:3128", Form::Setting, "[fe80::1%eth0]:3128"}, // a link-local address
        {"http://[FE80::1%Wlan0]:3128", Form::Setting, "[fe80::1%Wlan0]:3128"}, // interface names keep their case
        {"http://10.0.0.1:80", Form::Setting, "10.0.0.1:80"},
        // Strict where a host's setting is read, as curl is where the environment is.
        {"proxy.corp:3128", Form::Setting, "UNUSABLE"},
        {"proxy.corp:3128", Form::Environment, "proxy.corp:3128"},
        {"http://proxy.corp", Form::Setting, "UNUSABLE"},
        {"http://proxy.corp", Form::Environment, "proxy.corp:1080"},
        {"http://proxy.corp:3128/path", Form::Setting, "UNUSABLE"},
        {"http://proxy.corp:3128/path", Form::Environment, "proxy.corp:3128"},
        // curl knows no DIRECT: there it is a proxy's name.
        {"DIRECT", Form::Environment, "direct:1080"},
        {"direct", Form::Setting, "UNUSABLE"},
        {"", Form::Setting, "UNUSABLE"},
        {"http://:3128", Form::Setting, "UNUSABLE"},
        {"http://proxy.corp:0", Form::Setting, "UNUSABLE"},
        {"http://proxy.corp:65536", Form::Setting, "UNUSABLE"},
        {"http://proxy.corp:31x8", Form::Setting, "UNUSABLE"},
        {"http://pro xy:3128", Form::Setting, "UNUSABLE"},
        {"http://[::1:3128", Form::Setting, "UNUSABLE"},
        {"socks5://alice:s3cret@proxy.corp:1080", Form::Setting, "UNUSABLE"},
        {"socks5h://proxy.corp:1080", Form::Environment, "UNUSABLE"},
        {"https://proxy.corp:443", Form::Setting, "UNUSABLE"},
        {"UNUSABLE", Form::Handoff, "UNUSABLE"},
    };
    for (const auto& c : cases) {
        const HttpProxy proxy = HttpProxy::Parse(QString::fromUtf8(c.text), c.form, QStringLiteral("the setting X"));
        EXPECT_EQ(Read(proxy), QString::fromUtf8(c.read)) << c.text;
        // Whatever went wrong is said without the value, which may hold a password.
        EXPECT_FALSE(proxy.Problem().contains(QLatin1String("s3cret"))) << c.text;
        EXPECT_EQ(proxy.IsUsable(), proxy.Problem().isEmpty()) << c.text;
        // The sender gets the host's choice through its handoff text, and must read it back whole.
        if (proxy.IsUsable() && !proxy.IsDirect()) {
            EXPECT_EQ(HttpProxy::Parse(proxy.HandoffText(), Form::Handoff, QStringLiteral("the handoff")), proxy)
                << c.text << " -> " << proxy.HandoffText().toStdString();
        }
    }
}

TEST(HttpProxy, NamesWhatItCannotUse)
{
    EXPECT_EQ(HttpProxy::Parse(QStringLiteral("socks5://alice:s3cret@proxy.corp:1080"), Form::Setting,
                               QStringLiteral("the setting NXSM_PROXY"))
                  .Problem(),
              QStringLiteral("the setting NXSM_PROXY names a socks5:// proxy; only http:// proxies are supported"));
    EXPECT_EQ(HttpProxy::Parse(QStringLiteral("alice:s3cret@proxy.corp"), Form::Setting, QStringLiteral("the setting NXSM_PROXY"))
                  .Problem(),
              QStringLiteral("the setting NXSM_PROXY is not http://[user:password@]host:port or DIRECT"));
    EXPECT_EQ(HttpProxy::Parse(QStringLiteral("http://[nonsense]:1"), Form::Environment, QStringLiteral("https_proxy"))
                  .Problem(),
              QStringLiteral("https_proxy is not [http://][user:password@]host[:port]"));
}

TEST(HttpProxy, HandsCredentialsOverIntactAndSendsThemAsBasic)
{
    const HttpProxy proxy = HttpProxy::Http(QStringLiteral("proxy.corp"), 3128, QStringLiteral("al ice"),
                                            QStringLiteral("p:w@d/%é"));
    EXPECT_EQ(HttpProxy::Parse(proxy.HandoffText(), Form::Handoff, QString()), proxy);
    EXPECT_EQ(proxy.Authorization(), "Basic " + QByteArray("al ice:p:w@d/%\xc3\xa9").toBase64());
    EXPECT_EQ(proxy.Address(), QStringLiteral("proxy.corp:3128"));
    EXPECT_EQ(HttpProxy().HandoffText(), QStringLiteral("DIRECT"));
    EXPECT_TRUE(HttpProxy::Parse(HttpProxy().HandoffText(), Form::Handoff, QString()).IsDirect());
    EXPECT_EQ(HttpProxy::Unusable(QStringLiteral("x")).HandoffText(), QStringLiteral("UNUSABLE"));
    EXPECT_TRUE(HttpProxy::Http(QStringLiteral("p"), 1).Authorization().isEmpty());
}

// The variables as curl reads them.
TEST(HttpProxy, ChoosesFromTheEnvironmentAsCurlDoes)
{
    const struct
    {
        QMap<QByteArray, QString> environment;
        const char* scheme;
        const char* host;
        const char* chosen;
    } cases[] = {
        {{}, "https", "stats.example", "DIRECT"},
        {{{"https_proxy", "http://a:1"}}, "https", "stats.example", "a:1"},
        {{{"HTTPS_PROXY", "http://b:2"}}, "https", "stats.example", "b:2"},
        {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "https", "stats.example", "a:1"},
        {{{"http_proxy", "http://c:3"}}, "http", "stats.example", "c:3"},
        {{{"HTTP_PROXY", "http://c:3"}}, "http", "stats.example", "DIRECT"},
        {{{"http_proxy", "http://c:3"}}, "https", "stats.example", "DIRECT"},
        {{{"https_proxy", "http://a:1"}}, "http", "stats.example", "DIRECT"},
        {{{"all_proxy", "http://d:4"}}, "https", "stats.example", "d:4"},
        {{{"ALL_PROXY", "http://d:4"}}, "http", "stats.example", "d:4"},
        {{{"all_proxy", "http://d:4"}, {"ALL_PROXY", "http://e:5"}}, "http", "stats.example", "d:4"},
        {{{"all_proxy", "http://d:4"}, {"https_proxy", "http://a:1"}}, "https", "stats.example", "a:1"},
        {{{"https_proxy", ""}, {"all_proxy", "http://d:4"}}, "https", "stats.example", "d:4"},
        {{{"https_proxy", "proxy.corp"}}, "HTTPS", "stats.example", "proxy.corp:1080"},
        {{{"https_proxy", "socks5://s:1080"}}, "https", "stats.example", "UNUSABLE"},
        {{{"https_proxy", "http://a:1"}, {"no_proxy", "stats.example"}}, "https", "stats.example", "DIRECT"},
        {{{"https_proxy", "http://a:1"}, {"NO_PROXY", "*"}}, "https", "stats.example", "DIRECT"},
        {{{"https_proxy", "http://a:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}}, "https", "stats.example", "a:1"},
        {{{"https_proxy", "http://a:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, "https", "stats.example", "DIRECT"},
        {{{"all_proxy", "http://d:4"}, {"no_proxy", ".example"}}, "http", "stats.example", "DIRECT"},
    };
    for (const auto& c : cases) {
        const auto environment = [&c](const char* name) { return c.environment.value(name); };
        const HttpProxy chosen = HttpProxy::FromEnvironment(QString::fromLatin1(c.scheme), QString::fromLatin1(c.host), environment);
        EXPECT_EQ(Read(chosen), QString::fromLatin1(c.chosen)) << c.scheme << " " << c.environment.keys().join(' ').constData();
    }
}

TEST(HttpProxy, NoProxyFormsExemptAsCurlDoes)
{
    const struct
    {
        const char* noProxy;
        const char* host;
        bool exempt;
    } cases[] = {
        {"*", "stats.example.com", true},
        {"*", "127.0.0.1", true},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {".example.com", "www.example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "nonexample.com", false},
        {"example.com", "example.com.evil", false},
        {"EXAMPLE.com", "Www.Example.COM", true},
        {"example.com.", "www.example.com", true},
        {"localhost", "localhost.", true},
        {"example.com:8443", "www.example.com", true},
        {"a.test, example.com ,b.test", "www.example.com", true},
        {"a.test,,b.test", "www.example.com", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1:8080", "127.0.0.1", true},
        {"::1", "[::1]", true},
        {"[::1]:80", "::1", true},
        {"0:0::1", "::1", true},
        {"::1", "::2", false},
        // Addresses match only addresses: a name never matches the tail of one.
        {"0.0.1", "127.0.0.1", false},
        {"", "example.com", false},
        {".", "example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpProxy::Exempts(QString::fromLatin1(c.noProxy), QString::fromLatin1(c.host)), c.exempt)
            << c.noProxy << " / " << c.host;
}

} // namespace
