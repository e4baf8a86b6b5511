#include "collector/JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace Norvex::Collector;

namespace {

// The texts of a QString come out as its UTF-8 would, escaped where JSON needs it, and read
// back as they went in.
TEST(JsonTextTest, WritesEveryTextAsItsUtf8AndReadsBackTheSame)
{
    const QString texts[] = {
        QString(),
        QStringLiteral("mp4"),
        QStringLiteral("say \"hi\" \\ bye"),
        QStringLiteral("tab\there\nline\r\x01\x1f end"),
        QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e \"\xe2\x82\xac\""),          // not ASCII, with a quote
        QString::fromUtf8("\xf0\x9f\x98\x80 and \x7f"),                         // a surrogate pair
        QStringLiteral("x") + QChar(0xd800) + QStringLiteral("y"),              // a lone surrogate
    };
    for (const QString& text : texts) {
        std::string fromText;
        JsonText::AppendString(fromText, text);
        const QByteArray utf8 = text.toUtf8();
        std::string fromUtf8;
        JsonText::AppendString(fromUtf8, utf8.constData(), static_cast<std::size_t>(utf8.size()));
        EXPECT_EQ(fromText, fromUtf8) << text.toStdString();

        const QJsonDocument read = QJsonDocument::fromJson(QByteArray::fromStdString("[" + fromText + "]"));
        ASSERT_TRUE(read.isArray()) << fromText;
        if (!text.contains(QChar(0xd800))) {
            EXPECT_EQ(read.array().at(0).toString(), text) << fromText;
        }
    }
    std::string appended = "[1,";
    JsonText::AppendString(appended, QStringLiteral("a\"b"));
    EXPECT_EQ(appended, "[1,\"a\\\"b\"");
}

} // namespace
