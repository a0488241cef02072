"""Word files for the encoded-original tests, made and read with python-docx and zipfile.

  make OUT              a letter naming the client in bold and italic runs, in a value split
                        over three runs, a table, the header, the footer, a footnote (added
                        by editing the package XML) and the document properties
  returned OUT          a file as an outside tool returns it: tokens split over runs, damaged
                        tokens, an unknown token, a token in a table cell
  describe IN           JSON: paragraphs with their runs and formatting, tables, header,
                        footer, footnotes and properties
  leaks IN WORD...      JSON: [part, word] for every XML part holding a word (any case)
"""
import io
import json
import re
import sys
import zipfile

import docx

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def make(out):
    d = docx.Document()
    props = d.core_properties
    props.author = "Harriet Quinlan"
    props.last_modified_by = "Harriet Quinlan"
    props.title = "Engagement of Harriet Quinlan"
    props.subject = "Abernathy and Cole"
    d.sections[0].header.paragraphs[0].text = "Confidential: Harriet Quinlan"
    d.sections[0].footer.paragraphs[0].text = "Abernathy and Cole LLP, 42 Larkspur Avenue"

    p = d.add_paragraph("Dear ")
    p.add_run("Harriet").bold = True
    p.add_run(" ")
    p.add_run("Quinlan").italic = True
    p.add_run(", thank you for writing.")

    # One value split over three runs, as spell-checking and formatting leave it.
    p = d.add_paragraph("The firm of ")
    r = p.add_run("Aber")
    r.bold = True
    r = p.add_run("nathy and ")
    r.italic = True
    p.add_run("Cole")
    p.add_run(" acts for you.")

    d.add_paragraph("Nothing here names anyone.")
    t = d.add_table(rows=2, cols=2)
    t.cell(0, 0).text = "Client"
    t.cell(0, 1).text = "Harriet Quinlan"
    t.cell(1, 0).text = "Address"
    t.cell(1, 1).text = "42 Larkspur Avenue"
    p = d.add_paragraph("Signed for the firm")
    p.add_run(".").bold = True

    buf = io.BytesIO()
    d.save(buf)
    add_footnote(buf.getvalue(), out)


def returned(out):
    d = docx.Document()
    p = d.add_paragraph("Dear ")
    p.add_run("[[PER").bold = True
    p.add_run("SON:001]]")
    p.add_run(", hello.")
    d.add_paragraph("[[ org : 1 ]] replied.")
    d.add_paragraph("Unknown [[PERSON:099]] stays.")
    t = d.add_table(rows=1, cols=1)
    t.cell(0, 0).text = "[[ADDRESS:001]]"
    d.save(out)


def add_footnote(data, out):
    src = zipfile.ZipFile(io.BytesIO(data))
    parts = {n: src.read(n) for n in src.namelist()}
    footnotes = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        f'<w:footnotes xmlns:w="{W}">'
        '<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>'
        '<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:footnote>'
        '<w:footnote w:id="1"><w:p><w:r><w:t xml:space="preserve">Statement of Ms. </w:t></w:r>'
        '<w:r><w:rPr><w:b/></w:rPr><w:t>Quinlan</w:t></w:r><w:r><w:t xml:space="preserve"> of 42 Larkspur Avenue.</w:t></w:r></w:p></w:footnote>'
        '</w:footnotes>'
    )
    parts["word/footnotes.xml"] = footnotes.encode()
    ct = parts["[Content_Types].xml"].decode()
    ct = ct.replace("</Types>", '<Override PartName="/word/footnotes.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml"/></Types>')
    parts["[Content_Types].xml"] = ct.encode()
    rels = parts["word/_rels/document.xml.rels"].decode()
    rels = rels.replace("</Relationships>", '<Relationship Id="rIdFoot" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes" Target="footnotes.xml"/></Relationships>')
    parts["word/_rels/document.xml.rels"] = rels.encode()
    body = parts["word/document.xml"].decode()
    body = body.replace("thank you for writing.</w:t></w:r>", 'thank you for writing.</w:t></w:r><w:r><w:footnoteReference w:id="1"/></w:r>', 1)
    parts["word/document.xml"] = body.encode()
    app = parts["docProps/app.xml"].decode()
    app = re.sub(r"</Properties>", "<Company>Abernathy and Cole</Company></Properties>", app)
    parts["docProps/app.xml"] = app.encode()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in src.namelist():
            z.writestr(name, parts[name])
        z.writestr("word/footnotes.xml", parts["word/footnotes.xml"])


def runs_of(paragraph):
    return [{"text": r.text, "bold": r.bold, "italic": r.italic} for r in paragraph.runs]


def describe(path):
    d = docx.Document(path)
    z = zipfile.ZipFile(path)
    notes = re.findall(r"<w:t[^>]*>([^<]*)</w:t>", z.read("word/footnotes.xml").decode()) if "word/footnotes.xml" in z.namelist() else []
    props = d.core_properties
    print(json.dumps({
        "paragraphs": [{"style": p.style.name, "runs": runs_of(p)} for p in d.paragraphs],
        "text": [p.text for p in d.paragraphs],
        "tables": [[[c.text for c in row.cells] for row in t.rows] for t in d.tables],
        "header": [p.text for p in d.sections[0].header.paragraphs],
        "footer": [p.text for p in d.sections[0].footer.paragraphs],
        "footnotes": notes,
        "author": props.author,
        "title": props.title,
        "subject": props.subject,
        "last_modified_by": props.last_modified_by,
    }))


def leaks(path, words):
    z = zipfile.ZipFile(path)
    found = []
    for name in z.namelist():
        if not re.search(r"\.(xml|rels)$", name):
            continue
        text = z.read(name).decode("utf-8", "replace").lower()
        found += [[name, w] for w in words if w.lower() in text]
    print(json.dumps(found))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "returned":
        returned(sys.argv[2])
    elif cmd == "describe":
        describe(sys.argv[2])
    elif cmd == "leaks":
        leaks(sys.argv[2], sys.argv[3:])
