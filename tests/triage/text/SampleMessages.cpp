/*
 * Builds complete sample e-mails, and the HTML inside them, as strings in memory. The HTML
 * generators append numbered articles until a requested size is nearly reached; the newsletter
 * functions then pass that HTML through one of the two transfer encoders and put a shared header
 * block in front, while the receipt and the personal reply have fixed content. No randomness,
 * clock or file is involved, so the same arguments give the same bytes on each run. The only
 * shared state is constant, and the functions can be called in any order.
 */
#include "SampleMessages.h"

namespace vt::samples {

std::string quotedPrintable(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t lineLength = 0;
    // The bytes must be read as unsigned: where char is signed, a byte such as 0xC3 would be
    // negative and c >> 4 would index outside the hex table.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\r\n";
            lineLength = 0;
            continue;
        }
        const bool literal = (c >= 33 && c <= 126 && c != '=') || c == ' ';
        // All three characters are always filled in, but a literal uses only the first. For '='
        // (0x3D) the piece is "=3D", so "a=b" becomes "a=3Db".
        const char piece[3] = {literal ? static_cast<char>(c) : '=', hex[c >> 4], hex[c & 15]};
        const std::size_t length = literal ? 1 : 3;
        // The limit is 75 because the soft break adds one more '=' to the line. At length 72 an
        // escape still fits (72 + 3 = 75); at 73 the line is broken first. Checking the whole
        // piece before appending it means an escape is never split.
        if (lineLength + length > 75) {
            out += "=\r\n";
            lineLength = 0;
        }
        out.append(piece, length);
        lineLength += length;
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    std::size_t column = 0;
    // Written as i + 2 < size, not i < size - 2, since the unsigned subtraction would wrap for
    // inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        // Takes the 24 bits from the top, six at a time, with shifts of 18, 12, 6 and 0.
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
        // Each group adds four characters, so the column reaches 76 exactly after 19 groups, which
        // is 57 input bytes.
        if ((column += 4) >= 76) {
            out += "\r\n";
            column = 0;
        }
    }
    // One or two bytes are left over. Missing bits stay zero and missing characters become '=':
    // "M" gives "TQ==" and "Ma" gives "TWE=". The column is at most 72 here, so the last four
    // characters still fit on the line.
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    // The closing CR LF lets a caller append a MIME delimiter directly, as the receipt does. Empty
    // input gives just this line end.
    return out + "\r\n";
}

// A newsletter of about `bytes` bytes of HTML: a large style sheet in the head, a hidden preview
// text, and article blocks in nested tables with tracking links and images.
std::string newsletterHtml(std::size_t bytes) {
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly digest</title><style>";
    // Defines .c0 to .c119, the classes the articles cycle through; keep this count in step with
    // the n % 120 below.
    for (int i = 0; i < 120; ++i)
        html += ".c" + std::to_string(i) + "{font-family:Helvetica,Arial,sans-serif;color:#333;padding:0 12px;}\n";
    html += "</style></head><body><div style=\"display:none\">This week: rivers, lakes and a caf\u00e9 guide";
    for (int i = 0; i < 40; ++i) html += "&zwnj;&nbsp;";
    html += "</div><table width=\"100%\" cellpadding=\"0\"><tr><td><table align=\"center\" width=\"600\">";
    // The size is checked before an article is added, so the last article and the footer can carry
    // the result past the target. The style sheet alone takes more than 8 KB: a target of 5000
    // gets no article at all.
    for (int n = 0; html.size() < bytes - 400; ++n) {
        html += "<tr><td class=\"c" + std::to_string(n % 120) +
                "\"><img src=\"https://cdn.news.example.com/img/" + std::to_string(n) +
                ".png\" width=\"600\" alt=\"\"><h2>Story " + std::to_string(n) +
                ": Na\u00efve caf\u00e9s &amp; river walks</h2><p>Lorem ipsum dolor sit amet, consectetur "
                "adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad "
                "minim veniam, quis nostrud exercitation.</p><p><a href=\"https://click.news.example.com/track/"
                "?u=8f3a9c2b7d&amp;id=" +
                std::to_string(n) +
                "&amp;e=reader%40example.com\" style=\"color:#0a6\">Read more</a></p></td></tr>\n";
    }
    html += "</table></td></tr></table><p style=\"font-size:11px\">You receive this because you subscribed. "
            "<a href=\"https://news.example.com/unsubscribe?u=8f3a9c2b7d\">Unsubscribe</a></p></body></html>\n";
    return html;
}

namespace {

// Ends after MIME-Version without the empty line that closes a header block, so each user must add
// its own Content-Type and then that empty line. Lines starting with a tab continue the header
// above them. The string is constructed at program start, so the newsletter functions must not be
// called from static initializers in other source files.
const std::string kNewsletterHeaders =
    "Return-Path: <bounce-123@mail.news.example.com>\r\n"
    "Received: from mail.news.example.com (mail.news.example.com [192.0.2.10])\r\n"
    "\tby mx.example.com with ESMTPS id abc123 for <reader@example.com>;\r\n"
    "\tMon, 01 Jan 2024 10:00:00 +0000\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=news.example.com; s=s1;\r\n"
    "\th=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
    "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgYXMgbG9uZyBhcyBvbmU=\r\n"
    "From: \"News Example\" <newsletter@news.example.com>\r\n"
    "To: reader@example.com\r\n"
    "Subject: =?utf-8?Q?This_week=3A_rivers=2C_lakes_and_a_caf=C3=A9_guide?=\r\n"
    "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <20240101100000.123@news.example.com>\r\n"
    "List-Id: <weekly.news.example.com>\r\n"
    "List-Unsubscribe: <https://news.example.com/unsubscribe?u=8f3a9c2b7d>, <mailto:unsub@news.example.com>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "Precedence: bulk\r\n"
    "MIME-Version: 1.0\r\n";

}  // namespace

std::string builderNewsletterHtml(std::size_t bytes) {
    std::string html =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:v=\"urn:schemas-microsoft-com:vml\" "
        "xmlns:o=\"urn:schemas-microsoft-com:office:office\">\n<head>\n"
        "<!--[if gte mso 9]><xml><o:OfficeDocumentSettings><o:AllowPNG/><o:PixelsPerInch>96</o:PixelsPerInch>"
        "</o:OfficeDocumentSettings></xml><![endif]-->\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
        "<title>Your April update from Northwind Outfitters</title>\n<style type=\"text/css\">\n";
    // One class per value of n % 40 in the article loop, with max-width running from 300px to
    // 339px.
    for (int i = 0; i < 40; ++i)
        html += "  .col-" + std::to_string(i) + " { width: 100% !important; max-width: " + std::to_string(300 + i) +
                "px !important; font-family: 'Helvetica Neue', Helvetica, Arial, sans-serif; }\n";
    html += "  @media only screen and (max-width: 620px) {\n    table.body h1 { font-size: 28px !important; }\n"
            "    table.body .wrapper { padding: 10px !important; }\n  }\n</style>\n</head>\n"
            "<body style=\"margin:0;padding:0;background-color:#f4f4f4;\">\n"
            "  <div style=\"display:none;font-size:1px;color:#f4f4f4;line-height:1px;max-height:0px;max-width:0px;"
            "opacity:0;overflow:hidden;\">Spring gear is here: up to 30&#37; off tents and packs";
    // Invisible or blank characters after the preview text, which keep mail clients from filling
    // the inbox preview with the text that follows. They also give a text extractor a long run of
    // character references to deal with.
    for (int i = 0; i < 30; ++i) html += "&#847;&zwnj;&nbsp;";
    // The conditional comment opens a table, row and cell that only Outlook and old Internet
    // Explorer see. The matching closing tags are in a second conditional comment in the footer,
    // so the two must be changed together.
    html += "</div>\n  <center>\n    <table role=\"presentation\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
            "width=\"100%\" style=\"background-color:#f4f4f4;\">\n      <tr>\n        <td align=\"center\" valign=\"top\" "
            "style=\"padding:20px 0;\">\n          <!--[if (gte mso 9)|(IE)]><table align=\"center\" border=\"0\" "
            "cellspacing=\"0\" cellpadding=\"0\" width=\"600\"><tr><td align=\"center\" valign=\"top\" width=\"600\">"
            "<![endif]-->\n          <table role=\"presentation\" class=\"wrapper\" border=\"0\" cellpadding=\"0\" "
            "cellspacing=\"0\" width=\"100%\" style=\"max-width:600px;background-color:#ffffff;\">\n"
            "            <tr>\n              <td class=\"header\" style=\"padding:24px 30px;text-align:left;\">\n"
            "                <a href=\"https://www.northwind.example/?utm_source=newsletter&amp;utm_medium=email\" "
            "target=\"_blank\"><img src=\"https://cdn.northwind.example/email/logo.png\" alt=\"Northwind Outfitters\" "
            "width=\"150\" height=\"40\" style=\"display:block;border:0;outline:none;text-decoration:none;\" /></a>\n"
            "              </td>\n            </tr>\n";
    // These are inserted into the markup unchanged, so an ampersand must already be written as
    // &amp;. Raw UTF-8 letters and a raw no-break space stand next to character references on
    // purpose of variety in the decoded text.
    static const char* const kTitles[] = {"Trail-ready tents for every season", "Caf\u00e9 stove, now 20\u00a0% lighter",
                                          "Meet our guides: Zo\u00eb &amp; Andr\u00e9", "Rain jackets that breathe"};
    // Stops about 2000 bytes before the target to leave room for a last article and the footer.
    // With the reserve added on the left, a target of 0 simply gives the head and footer with no
    // articles.
    for (int n = 0; html.size() + 2000 < bytes; ++n) {
        const std::string id = std::to_string(n);
        html += "            <tr>\n              <td class=\"col-" + std::to_string(n % 40) +
                "\" style=\"padding:20px 30px;font-family:Arial,Helvetica,sans-serif;font-size:16px;line-height:24px;"
                "color:#333333;\">\n                <h1 style=\"margin:0 0 12px 0;font-size:22px;line-height:28px;"
                "font-weight:bold;color:#111111;\">" +
                std::string(kTitles[n % 4]) +
                "</h1>\n                <p style=\"margin:0 0 12px 0;\">Whether you are planning a weekend away or a "
                "month on the trail, our <strong>spring collection</strong> has you covered &ndash; with "
                "<em>free returns</em> on every order.&nbsp;Pick yours before it sells out.</p>\n"
                "                <p style=\"margin:0 0 12px 0;\"><font face=\"Arial, sans-serif\" color=\"#666666\" "
                "size=\"2\"><span style=\"font-size:13px;color:#666666;\">Offer " +
                id +
                " ends Sunday at midnight.</span></font><br />\n                Questions? Reply to this e-mail.</p>\n"
                "                <table role=\"presentation\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
                "style=\"margin:8px 0;\">\n                  <tr>\n                    <td align=\"center\" "
                "bgcolor=\"#1a82e2\" style=\"border-radius:4px;\">\n                      <a href=\"https://click."
                "northwind.example/ls/click?upn=aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5bC7dE9-2F" +
                id +
                "&amp;utm_campaign=april\" target=\"_blank\" style=\"display:inline-block;padding:12px 24px;"
                "font-family:Arial,sans-serif;font-size:16px;color:#ffffff;text-decoration:none;border-radius:4px;\">"
                "Shop now &rarr;</a>\n                    </td>\n                  </tr>\n                </table>\n"
                "              </td>\n            </tr>\n";
    }
    html += "            <tr>\n              <td style=\"padding:24px 30px;font-family:Arial,sans-serif;font-size:12px;"
            "line-height:18px;color:#999999;\">\n                <p style=\"margin:0;\">You are receiving this e-mail "
            "because you signed up at northwind.example.<br />\n                <a href=\"https://northwind.example/"
            "unsubscribe?u=8f3a9c2b7d\" style=\"color:#999999;\">Unsubscribe</a> | <a href=\"https://northwind."
            "example/preferences?u=8f3a9c2b7d\" style=\"color:#999999;\">Update your preferences</a><br />\n"
            "                Northwind Outfitters &middot; 12 Harbour Road &middot; Portsmouth PO1 2AB</p>\n"
            "              </td>\n            </tr>\n          </table>\n          <!--[if (gte mso 9)|(IE)]></td></tr>"
            "</table><![endif]-->\n        </td>\n      </tr>\n    </table>\n  </center>\n</body>\n</html>\n";
    return html;
}

// htmlBytes sets only the size of the HTML before encoding; the plain part always has 60 stories.
// The message comes out larger, as quoted-printable turns each '=' and each non-ASCII byte into
// three characters.
std::string alternativeNewsletter(std::size_t htmlBytes) {
    std::string plain = "This week: rivers, lakes and a caf\u00e9 guide\n\n";
    for (int n = 0; n < 60; ++n)
        plain += "Story " + std::to_string(n) + ": Na\u00efve caf\u00e9s & river walks\nRead more: "
                 "https://click.news.example.com/track/?u=8f3a9c2b7d&id=" + std::to_string(n) + "\n\n";
    // The boundary starts with "=_", which quotedPrintable cannot produce: its '=' is always
    // followed by a hex digit or a line end. No line of either part can therefore be mistaken for
    // a delimiter. The quotes around it are required because '=' is a special character in a
    // header parameter.
    return kNewsletterHeaders + "Content-Type: multipart/alternative; boundary=\"=_alt_7f3a\"\r\n\r\n"
           "--=_alt_7f3a\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           quotedPrintable(plain) +
           "\r\n--=_alt_7f3a\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           quotedPrintable(newsletterHtml(htmlBytes)) + "\r\n--=_alt_7f3a--\r\n";
}

std::string htmlOnlyNewsletter(std::size_t htmlBytes) {
    // Base64 carries the HTML byte for byte, so its bare LF line ends survive decoding, whereas
    // the quoted-printable messages decode to CR LF. Each 57 bytes become a line of 78 with its
    // line end, so the body grows by somewhat more than a third.
    return kNewsletterHeaders + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64(newsletterHtml(htmlBytes));
}

std::string builderHtmlOnlyNewsletter(std::size_t htmlBytes) {
    // The encoder meets an '=' in each attribute, so style="..." travels as style=3D"..." and soft
    // breaks can fall inside tags and links. A reader has to undo the encoding before parsing the
    // HTML.
    return kNewsletterHeaders + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           quotedPrintable(builderNewsletterHtml(htmlBytes));
}

std::string receiptWithAttachment() {
    std::string pdf(40 * 1024, '\0');
    // Since 131 is odd, the pattern runs through all 256 byte values before it repeats: 7, 138, 13
    // and so on. The data is a PDF in name and type only.
    for (std::size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    // The alternative part is nested in the mixed one, and --inner-- must close it before the next
    // --outer starts the attachment. Total and payment method appear only in the plain text, so
    // the extracted text shows which alternative was read. Both texts are pure ASCII and need no
    // transfer encoding.
    return "From: Shop <no-reply@shop.example>\r\nTo: reader@example.com\r\nSubject: Your receipt for order #4711\r\n"
           "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
           "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nThank you for your order.\r\nOrder number: 4711\r\n"
           "Total: 12.00 EUR\r\nPayment method: card\r\n\r\n--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Thank you for your order.</p><p>Order number: 4711</p>\r\n--inner--\r\n--outer\r\n"
           "Content-Type: application/pdf; name=receipt.pdf\r\nContent-Disposition: attachment; filename=receipt.pdf\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64(pdf) + "--outer--\r\n";
}

std::string personalMessage() {
    return "From: Anna Berg <anna@example.org>\r\nTo: reader@example.com\r\nSubject: AW: Lunch tomorrow?\r\n"
           "In-Reply-To: <abc@example.com>\r\nReferences: <abc@example.com>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
           "Hi Ben,\r\n\r\nnoon works for me. Shall we try the new caf\u00e9 by the river?\r\n\r\nBest regards\r\nAnna\r\n\r\n"
           "> On Sunday Ben wrote:\r\n> Lunch tomorrow?\r\n";
}

}  // namespace vt::samples
