"""A test filing for the public-filing profile: a complaint, a declaration and an exhibit
holding social-security numbers, a taxpayer number, birth dates, a minor's name, accounts,
cards and a home address, with what the court rules allow of it.

  json                  JSON: {"lines", "civil", "criminal"}: the filing's lines and the
                        lines as the civil rule and the criminal rule allow them
  docx OUT              the filing as a Word file: the caption in a table, the case number in
                        the header, every other line a paragraph
  pdf OUT               the filing as a PDF, one line of text per line
  read-docx IN          JSON: every paragraph of the body (table cells included) and header
"""
import json
import sys

LINES = [
    ("UNITED STATES DISTRICT COURT", None, None),
    ("NORTHERN DISTRICT OF ILLINOIS", None, None),
    ("COMPLAINT", None, None),
    ("1. Plaintiff Daniel Carter resides at 1428 Elm Street, Springfield, IL 62704.",
     None, "1. Plaintiff Daniel Carter resides at Springfield, IL."),
    ("2. His Social Security number is 521-38-4417 and his date of birth is May 20, 1980.",
     "2. His Social Security number is XXX-XX-4417 and his date of birth is 1980.", None),
    ("3. His minor daughter, Emily Rose Carter, was born on March 3, 2012.",
     "3. His minor daughter, E.R.C., was born on 2012.", None),
    ("4. Defendant Northwind Lending LLC, EIN 12-3456789, holds account no. 000123456789.",
     "4. Defendant Northwind Lending LLC, EIN XX-XXX6789, holds account no. XXXXXXXX6789.", None),
    ("5. On June 3, 2024, Defendant charged card 4111 1111 1111 1111 without consent.",
     "5. On June 3, 2024, Defendant charged card XXXXXXXX1111 without consent.", None),
    ("DECLARATION OF MARIA LOPEZ", None, None),
    ("6. I, Maria Lopez, SSN 431-22-9087, DOB: 11/02/1975, hold the account.",
     "6. I, Maria Lopez, SSN XXX-XX-9087, DOB: 1975, hold the account.", None),
    ("7. I file my taxes under ITIN 912-78-1234.", "7. I file my taxes under ITIN XXX-XX-1234.", None),
    ("8. My checking account number is 4400-1234-5678, routing number 071000013.",
     "8. My checking account number is XXXXXXXX5678, routing number 071000013.", None),
    ("EXHIBIT A", None, None),
    ("Statement of account no. 000123456789 dated July 1, 2024: balance $1,250.00.",
     "Statement of account no. XXXXXXXX6789 dated July 1, 2024: balance $1,250.00.", None),
    ("Second card: 5500 0000 0000 0004, expiring 09/2027.",
     "Second card: XXXXXXXX0004, expiring 09/2027.", None),
    ("Counsel: Jordan Hale, Hale & Reed LLP, 200 West Adams Street, Suite 400, Chicago, IL 60606.", None, None),
]


def versions():
    lines = [line for line, _, _ in LINES]
    civil = [c if c is not None else line for line, c, _ in LINES]
    criminal = [k if k is not None else c for (_, _, k), c in zip(LINES, civil)]
    return lines, civil, criminal


def make_docx(out):
    import docx
    lines, _, _ = versions()
    d = docx.Document()
    d.sections[0].header.paragraphs[0].text = "Case No. 1:24-cv-05821"
    table = d.add_table(rows=1, cols=2)
    table.cell(0, 0).text = lines[0]
    table.cell(0, 1).text = lines[1]
    for line in lines[2:]:
        d.add_paragraph(line)
    d.save(out)


def make_pdf(out):
    from reportlab.lib.pagesizes import letter
    from reportlab.pdfgen import canvas
    lines, _, _ = versions()
    c = canvas.Canvas(out, pagesize=letter)
    c.setFont("Helvetica", 9)
    y = 740
    for line in lines:
        c.drawString(40, y, line)
        y -= 16
    c.showPage()
    c.save()


def read_docx(path):
    import docx
    d = docx.Document(path)
    out = []
    for table in d.tables:
        for row in table.rows:
            for cell in row.cells:
                out.extend(p.text for p in cell.paragraphs)
    out.extend(p.text for p in d.paragraphs)
    out.extend(p.text for p in d.sections[0].header.paragraphs)
    return out


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "json":
        lines, civil, criminal = versions()
        print(json.dumps({"lines": lines, "civil": civil, "criminal": criminal}))
    elif cmd == "docx":
        make_docx(sys.argv[2])
    elif cmd == "pdf":
        make_pdf(sys.argv[2])
    elif cmd == "read-docx":
        print(json.dumps(read_docx(sys.argv[2])))
    else:
        sys.exit("unknown command " + cmd)
