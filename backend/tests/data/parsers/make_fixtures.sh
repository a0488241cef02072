#!/bin/sh
# Rebuilds the parser fixtures with independent tools (groff, Pillow + img2pdf, qpdf,
# python3-docx, LibreOffice when present). The committed files are the ones used by the
# tests; run this only to change them.
set -eu
cd "$(dirname "$0")"
PY=/usr/bin/python3

# Text-layer PDFs: DOCX files with page breaks written by python-docx, converted to PDF by
# LibreOffice (needed only here, to make the fixtures).
$PY - <<'PYEOF'
import docx
from docx.enum.text import WD_BREAK
def write(path, pages):
    d = docx.Document()
    for i, page in enumerate(pages):
        if i:
            d.add_paragraph().add_run().add_break(WD_BREAK.PAGE)
        for line in page:
            d.add_paragraph(line)
    d.save(path)
write("/tmp/velmora_text_3pages.docx", [
    ["Page one of the engagement letter between Harriet Quinlan and the firm of",
     "Abernathy and Cole. The client retains the firm for the matter described below."],
    ["Page two sets out the fees. Invoices are sent monthly to 42 Larkspur Avenue,",
     "Springfield, and are payable within thirty days of receipt."],
    ["Page three holds the signatures. Signed at Springfield on the first of March",
     "by Harriet Quinlan and by Martin Cole for the firm."],
])
write("/tmp/velmora_threshold_50_49.docx", [["A" * 50], ["B" * 49]])
PYEOF
soffice --headless --convert-to pdf --outdir /tmp /tmp/velmora_text_3pages.docx /tmp/velmora_threshold_50_49.docx >/dev/null
cp /tmp/velmora_text_3pages.pdf text_3pages.pdf
cp /tmp/velmora_threshold_50_49.pdf threshold_50_49.pdf

# Scanned pages: text rendered to 300 DPI bitmaps and wrapped losslessly by img2pdf.
$PY - <<'PYEOF'
from PIL import Image, ImageDraw, ImageFont
font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 56)
pages = [
    ["SCANNED PAGE ONE", "The witness Harriet Quinlan", "signed the statement today."],
    ["SCANNED PAGE TWO", "Payment was sent to", "Abernathy and Cole LLP."],
    ["SCANNED PAGE THREE", "The hearing is set for", "the ninth of October."],
]
for n, lines in enumerate(pages, 1):
    img = Image.new("L", (2550, 3300), 255)
    d = ImageDraw.Draw(img)
    for i, line in enumerate(lines):
        d.text((250, 300 + i * 110), line, font=font, fill=0)
    img.convert("1").save(f"/tmp/velmora_scan_{n}.png", dpi=(300, 300))
PYEOF
img2pdf --pagesize Letter /tmp/velmora_scan_1.png /tmp/velmora_scan_2.png /tmp/velmora_scan_3.png -o scanned_3pages.pdf
# One text page followed by one scanned page.
img2pdf --pagesize Letter /tmp/velmora_scan_2.png -o /tmp/velmora_scan_one.pdf
qpdf --empty --pages text_3pages.pdf 1 /tmp/velmora_scan_one.pdf 1 -- mixed_text_scan.pdf

# A colour page, to check the channel order of rasterised pages (left half red, right blue).
$PY -c "
from PIL import Image
img = Image.new('RGB', (200, 100), (255, 0, 0))
img.paste((0, 0, 255), (100, 0, 200, 100))
img.save('/tmp/velmora_colour.png', dpi=(72, 72))
"
img2pdf /tmp/velmora_colour.png -o colour_halves.pdf

# A PDF without pages, a damaged PDF and a .doc that is not an Office Open XML package.
qpdf --empty empty_no_pages.pdf
# damaged.pdf: a PDF header and a cut-off object with no page tree left to recover.
{ printf '%%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R'; head -c 300 /dev/urandom | tr -d '\000-\037'; } > damaged.pdf
printf '\320\317\021\340\241\261\032\341This is an old binary Word file, not a zip package.' > legacy.doc

# DOCX files written by python-docx: body paragraphs, a blank one, a table, a header.
$PY - <<'PYEOF'
import docx
d = docx.Document()
d.sections[0].header.paragraphs[0].text = "Header text is not read"
d.add_paragraph("First paragraph with Harriet Quinlan.")
d.add_paragraph("")
d.add_paragraph("   ")
p = d.add_paragraph("Second paragraph, ")
p.add_run("in two runs").bold = True
p.add_run("\twith a tab.")
t = d.add_table(rows=1, cols=2)
t.cell(0, 0).text = "Table cell is not read"
d.add_paragraph("  Third paragraph keeps its spaces  ")
d.save("python_docx_body.docx")
b = docx.Document()
b.add_paragraph("")
b.add_paragraph(" \t ")
b.save("python_docx_blank.docx")
PYEOF

# Pages of hostile sizes, written by hand (a few hundred bytes each): a strip one point wide
# and 2,000 points tall, and a 200-inch poster.
$PY - <<'PYEOF'
def pdf(box, text):
    content = "BT /F1 12 Tf 0 20 Td (%s) Tj ET" % text
    objs = ["<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [%s] /Resources << /Font << /F1 << /Type /Font "
            "/Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents 4 0 R >>" % box,
            "<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content)]
    out, offsets = "%PDF-1.4\n", []
    for n, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (n, o)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += "".join("%010d 00000 n \n" % o for o in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return out.encode("latin-1")
open("strip_page.pdf", "wb").write(pdf("0 0 1 2000", "strip"))
open("poster_page.pdf", "wb").write(pdf("0 0 14400 14400", "A poster page"))
PYEOF

# A DOCX converted by LibreOffice from plain text, when LibreOffice is installed.
if command -v soffice >/dev/null 2>&1; then
  printf 'Letter from LibreOffice\n\nDear Mr. Cole,\nthe contract is attached.\n' > /tmp/velmora_lo.txt
  soffice --headless --convert-to docx:"MS Word 2007 XML" --outdir /tmp /tmp/velmora_lo.txt >/dev/null
  cp /tmp/velmora_lo.docx libreoffice_letter.docx
fi
ls -l
