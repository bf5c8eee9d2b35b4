// The hexadecimal text-to-integer conversion behind the value to write.
#include "Conversion.h"

#include <QTest>

// Checks platform::StrToInt from both sides, with Qt Test running each function once per row of
// its _data table. Text whose value fits 32 bits must come back as those bits read as a signed
// number; other text must throw EConvertError with the input quoted in the message.
class ConversionTest : public QObject {
    Q_OBJECT

private slots:
    void acceptsHexadecimalDigitsThatFit32Bits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint32>("value");
        QTest::newRow("one digit") << "$0" << 0;
        QTest::newRow("four zeros") << "$0000" << 0;
        QTest::newRow("upper case") << "$ABCD" << 0xABCD;
        QTest::newRow("lower case") << "$abcd" << 0xABCD;
        QTest::newRow("mixed case") << "$aBcD" << 0xABCD;
        QTest::newRow("every digit") << "$1234567" << 0x1234567;
        QTest::newRow("largest positive") << "$7FFFFFFF" << 0x7FFFFFFF;
        // Written as a subtraction because 2147483648 does not fit an int, so the plain literal
        // would take a wider type.
        QTest::newRow("top bit set comes back negative") << "$80000000" << qint32(-2147483647 - 1);
        QTest::newRow("eight F digits") << "$FFFFFFFF" << -1;
        // After the 0 and seven Fs the value is 0x0FFFFFFF, the largest that can take another
        // digit: times 16 plus 15 gives 0xFFFFFFFF, which is -1.
        QTest::newRow("last digit arrives at exactly 0x0FFFFFFF") << "$0FFFFFFFF" << -1;
        QTest::newRow("leading zeros beyond eight digits") << "$00000000000000001234" << 0x1234;
    }
    void acceptsHexadecimalDigitsThatFit32Bits()
    {
        QFETCH(QString, text);
        QFETCH(qint32, value);
        QCOMPARE(platform::StrToInt(text), value);
    }

    void rejectsEverythingElseNamingTheText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing after the mark") << "$";
        QTest::newRow("empty") << "";
        QTest::newRow("no hexadecimal mark") << "1234";
        QTest::newRow("blank before") << "$ 12";
        QTest::newRow("blank after") << "$12 ";
        QTest::newRow("blank inside") << "$1 2";
        QTest::newRow("tab") << "$\t1";
        QTest::newRow("minus sign") << "$-1";
        QTest::newRow("plus sign") << "$+1";
        QTest::newRow("0x prefix") << "$0x12";
        QTest::newRow("second mark") << "$$12";
        QTest::newRow("letter beyond F") << "$12G";
        QTest::newRow("nine significant digits") << "$123456789";
        QTest::newRow("33 bits") << "$1FFFFFFFF";
        // Leading zeros are free, but the remaining 100000000 is 2^32 and needs a 33rd bit.
        QTest::newRow("overflow after leading zeros") << "$0000100000000";
        // Unicode counts this and the next character as digits, so a parser built on
        // QChar::digitValue() would accept them.
        QTest::newRow("fullwidth digit") << QString::fromUtf8("$\uFF11");
        QTest::newRow("Arabic-Indic digit") << QString::fromUtf8("$\u0661");
        // The explicit length 4 carries the text past the NUL, and the split literal keeps \0 and
        // 2 from merging into the octal escape \02.
        QTest::newRow("embedded NUL") << QString::fromUtf16(u"$1\0" "2", 4);
    }
    void rejectsEverythingElseNamingTheText()
    {
        QFETCH(QString, text);
        try {
            platform::StrToInt(text);
            QFAIL("accepted");
        } catch (const platform::EConvertError &error) {
            QCOMPARE(error.Message, u'\'' + text + QStringLiteral("' is not a valid integer value"));
        }
    }
};

QTEST_APPLESS_MAIN(ConversionTest)
#include "tst_conversion.moc"
