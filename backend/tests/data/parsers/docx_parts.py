"""Word files with a value in every part a reader can see or recover, made with python-docx
and edits of the package XML, and the readings the tests compare ours with.

  make OUT            a letter with a distinct e-mail address (and a few names) in the body,
                      a table and a table nested in it, content controls, a text box with its
                      fallback copy, a field result and the mailto: target in its code, a
                      hyperlink and its mailto: target,
                      inserted and deleted revisions, first-page and default headers, a
                      footer, a footnote, an endnote, a comment, a picture's description, the
                      core, extended and custom properties, a custom XML part and an embedded
                      object. Prints JSON {"values": [[kind, value], ...]}: the part kind each
                      value is read under (custom XML and embedded objects: "removed").
  words IN            JSON: the words python-docx finds in body paragraphs, tables (every
                      nested level), headers and footers of every section, and in the notes
                      parts it loads (footnotes and endnotes, separators left out); null when
                      python-docx cannot open the file
  leaks IN WORD...    JSON: [entry, word] for every package entry holding a word (any case)
  opens IN            exit status 0 when python-docx opens the file
  opens-all DIR       JSON {file name: whether python-docx opens it} for every .docx in DIR
"""
import base64
import io
import json
import re
import sys
import zipfile

import docx
from docx.oxml.ns import qn
from lxml import etree

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def mail(name):
    return f"{name}@quinlan-law.com"


VALUES = [
    ["body", mail("body.client")],
    ["body", "Shahan Azeem"],
    ["body", mail("split.run")],
    ["body", mail("control.inline")],
    ["body", mail("field.result")],
    ["body", mail("link.text")],
    ["body", mail("inserted.text")],
    ["body", mail("control.block")],
    ["table", "MARGARET ELEANOR WHITCOMBE, Plaintiff"],
    ["table", "Case No. 1:24-cv-05821"],
    ["table", mail("table.cell")],
    ["table", mail("nested.cell")],
    ["text_box", mail("text.box")],
    ["header", mail("header.first")],
    ["header", mail("header.default")],
    ["footer", mail("footer.default")],
    ["footnote", mail("foot.note")],
    ["endnote", mail("end.note")],
    ["comment", mail("comment.body")],
    ["deleted", mail("deleted.text")],
    ["authors", "Ines Revisor"],
    ["authors", "Cora Commenter"],
    ["alt_text", mail("alt.text")],
    ["link", mail("link.target")],
    ["link", mail("field.code")],
    ["properties", mail("title.prop")],
    ["properties", mail("subject.prop")],
    ["properties", mail("creator.prop")],
    ["properties", mail("keywords.prop")],
    ["properties", mail("description.prop")],
    ["properties", mail("modifier.prop")],
    ["properties", mail("company.prop")],
    ["properties", mail("manager.prop")],
    ["properties", mail("custom.prop")],
    ["removed", mail("custom.xml")],
    ["removed", mail("embedded.object")],
]


def run(text, props=""):
    return f'<w:r>{props}<w:t xml:space="preserve">{text}</w:t></w:r>'


def base_document():
    d = docx.Document()
    p = d.core_properties
    p.title, p.subject, p.author = mail("title.prop"), mail("subject.prop"), mail("creator.prop")
    p.keywords, p.comments, p.last_modified_by = mail("keywords.prop"), mail("description.prop"), mail("modifier.prop")
    s = d.sections[0]
    s.different_first_page_header_footer = True
    s.first_page_header.paragraphs[0].text = "First page: " + mail("header.first")
    s.header.paragraphs[0].text = "Confidential " + mail("header.default")
    s.footer.paragraphs[0].text = "Footer " + mail("footer.default")
    d.add_paragraph("Dear client, write to " + mail("body.client") + " at once.")
    t = d.add_table(rows=2, cols=2)
    t.cell(0, 0).text = "MARGARET ELEANOR WHITCOMBE, Plaintiff"
    t.cell(0, 1).text = "Case No. 1:24-cv-05821"
    t.cell(1, 0).text = "Contact " + mail("table.cell")
    inner = t.cell(1, 1).add_table(rows=1, cols=2)
    inner.cell(0, 0).text = "Nested"
    inner.cell(0, 1).text = mail("nested.cell")
    pic = d.add_paragraph().add_run().add_picture(io.BytesIO(PNG))
    pic._inline.docPr.set("descr", "Photo of " + mail("alt.text"))
    d.add_paragraph("MARKER")
    buf = io.BytesIO()
    d.save(buf)
    return buf.getvalue()


def extra_body():
    box = ('<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wp:anchor><wp:docPr id="90" name="Box"/>'
           '<a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent><w:p>'
           + run("Box says " + mail("text.box")) +
           '</w:p></w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>'
           '<mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent><w:p>'
           + run("Box says " + mail("text.box")) +
           '</w:p></w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>')
    return (
        '<w:p>' + run("Signed by Shahan") + run(" ") + run("Azeem") + run(" and ") + run("split.", "<w:rPr><w:b/></w:rPr>")
        + run("run@quinlan-law.com") + '</w:p>'
        '<w:p>' + run("Inline control: ") + '<w:sdt><w:sdtPr><w:alias w:val="Client e-mail"/></w:sdtPr><w:sdtContent>'
        + run(mail("control.inline")) + '</w:sdtContent></w:sdt></w:p>'
        '<w:p>' + run("Field: ") + '<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> HYPERLINK "mailto:'
        + mail("field.code") + '" </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>'
        + run(mail("field.result")) + '<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>'
        '<w:p>' + run("Link: ") + '<w:hyperlink r:id="rIdMail">' + run(mail("link.text")) + '</w:hyperlink></w:p>'
        '<w:p>' + run("Changed: ") + '<w:ins w:id="801" w:author="Ines Revisor" w:date="2024-01-01T00:00:00Z">'
        + run(mail("inserted.text")) + '</w:ins><w:del w:id="802" w:author="Ines Revisor" w:date="2024-01-01T00:00:00Z">'
        '<w:r><w:delText xml:space="preserve">' + mail("deleted.text") + '</w:delText></w:r></w:del></w:p>'
        '<w:sdt><w:sdtPr><w:alias w:val="Block"/></w:sdtPr><w:sdtContent><w:p>' + run("Block control " + mail("control.block"))
        + '</w:p></w:sdtContent></w:sdt>'
        + box +
        '<w:p><w:commentRangeStart w:id="5"/>' + run("Commented words") + '<w:commentRangeEnd w:id="5"/>'
        '<w:r><w:commentReference w:id="5"/></w:r><w:r><w:footnoteReference w:id="1"/></w:r>'
        '<w:r><w:endnoteReference w:id="1"/></w:r></w:p>'
        '<w:p><w:r><w:object><v:shape id="ole1"/><o:OLEObject Type="Embed" ProgID="Package" ShapeID="ole1" r:id="rIdOle"/>'
        '</w:object></w:r></w:p>'
    )


NAMESPACES = [
    ' xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"',
    ' xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"',
    ' xmlns:v="urn:schemas-microsoft-com:vml"', ' xmlns:o="urn:schemas-microsoft-com:office:office"',
    ' xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"',
    ' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"',
]


def notes(kind, text):
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:{kind}s xmlns:w="{W}">'
            f'<w:{kind} w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:{kind}>'
            f'<w:{kind} w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:{kind}>'
            f'<w:{kind} w:id="1"><w:p>{run(text)}</w:p></w:{kind}></w:{kind}s>')


def make(out):
    src = zipfile.ZipFile(io.BytesIO(base_document()))
    parts = {n: src.read(n) for n in src.namelist()}
    doc = parts["word/document.xml"].decode()
    missing = "".join(ns for ns in NAMESPACES if ns.split("=")[0] not in doc[:doc.index(">", doc.index("<w:document"))])
    doc = doc.replace("<w:document ", "<w:document" + missing + " ", 1)
    marker = re.search(r"<w:p>(?:(?!<w:p>).)*?MARKER.*?</w:p>", doc, re.S)
    doc = doc[:marker.start()] + extra_body() + doc[marker.end():]
    parts["word/document.xml"] = doc.encode()
    parts["word/footnotes.xml"] = notes("footnote", "Note: " + mail("foot.note")).encode()
    parts["word/endnotes.xml"] = notes("endnote", "End: " + mail("end.note")).encode()
    parts["word/comments.xml"] = (
        f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:comments xmlns:w="{W}">'
        '<w:comment w:id="5" w:author="Cora Commenter" w:initials="CC" w:date="2024-01-01T00:00:00Z">'
        f'<w:p>{run("Ask " + mail("comment.body"))}</w:p></w:comment></w:comments>').encode()
    parts["customXml/item1.xml"] = f'<client><email>{mail("custom.xml")}</email></client>'.encode()
    parts["word/embeddings/oleObject1.bin"] = ("OLE payload " + mail("embedded.object")).encode("utf-16-le")
    parts["docProps/custom.xml"] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/custom-properties" '
        'xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">'
        '<property fmtid="{D5CDD505-2E9C-101B-9397-08002B2CF9AE}" pid="2" name="Client">'
        f'<vt:lpwstr>{mail("custom.prop")}</vt:lpwstr></property></Properties>').encode()
    app = parts["docProps/app.xml"].decode()
    app = app.replace("</Properties>", f"<Manager>{mail('manager.prop')}</Manager><Company>{mail('company.prop')}</Company></Properties>")
    parts["docProps/app.xml"] = app.encode()

    ct = parts["[Content_Types].xml"].decode()
    overrides = {
        "/word/footnotes.xml": "application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml",
        "/word/endnotes.xml": "application/vnd.openxmlformats-officedocument.wordprocessingml.endnotes+xml",
        "/word/comments.xml": "application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml",
        "/docProps/custom.xml": "application/vnd.openxmlformats-officedocument.custom-properties+xml",
    }
    extra = "".join(f'<Override PartName="{k}" ContentType="{v}"/>' for k, v in overrides.items())
    extra += '<Default Extension="bin" ContentType="application/vnd.openxmlformats-officedocument.oleObject"/>'
    parts["[Content_Types].xml"] = ct.replace("</Types>", extra + "</Types>").encode()
    rels = parts["word/_rels/document.xml.rels"].decode()
    rels = rels.replace("</Relationships>",
                        f'<Relationship Id="rIdFoot" Type="{REL}footnotes" Target="footnotes.xml"/>'
                        f'<Relationship Id="rIdEnd" Type="{REL}endnotes" Target="endnotes.xml"/>'
                        f'<Relationship Id="rIdCom" Type="{REL}comments" Target="comments.xml"/>'
                        f'<Relationship Id="rIdCx" Type="{REL}customXml" Target="../customXml/item1.xml"/>'
                        f'<Relationship Id="rIdOle" Type="{REL}oleObject" Target="embeddings/oleObject1.bin"/>'
                        f'<Relationship Id="rIdMail" Type="{REL}hyperlink" Target="mailto:{mail("link.target")}" '
                        'TargetMode="External"/></Relationships>')
    parts["word/_rels/document.xml.rels"] = rels.encode()
    pkg = parts["_rels/.rels"].decode()
    pkg = pkg.replace("</Relationships>", '<Relationship Id="rIdCustom" Type="http://schemas.openxmlformats.org/'
                      'officeDocument/2006/relationships/custom-properties" Target="docProps/custom.xml"/></Relationships>')
    parts["_rels/.rels"] = pkg.encode()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(name, data)
    docx.Document(out)  # the edits leave a file python-docx opens
    print(json.dumps({"values": VALUES}))


def block_texts(container):
    """Paragraph texts of a body, cell, header or footer, tables at every level included."""
    out = [p.text for p in container.paragraphs]
    for t in container.tables:
        for row in t.rows:
            for cell in row.cells:
                out += block_texts(cell)
    return out


def words(path):
    try:
        d = docx.Document(path)
    except Exception:
        print("null")
        return
    texts = block_texts(d)
    for s in d.sections:
        for hf in (s.header, s.footer, s.first_page_header, s.first_page_footer, s.even_page_header, s.even_page_footer):
            try:
                if not hf.is_linked_to_previous:
                    texts += block_texts(hf)
            except Exception:
                pass
    for part in d.part.package.iter_parts():
        if str(part.partname) not in ("/word/footnotes.xml", "/word/endnotes.xml"):
            continue
        root = etree.fromstring(part.blob)
        for note in root:
            if note.get(qn("w:type")) in ("separator", "continuationSeparator", "continuationNotice"):
                continue
            for p in note.iter(qn("w:p")):
                texts.append("".join(t.text or "" for t in p.iter(qn("w:t"))))
    found = []
    for t in texts:
        found += re.findall(r"\w+", t)
    print(json.dumps(sorted(set(found))))


def leaks(path, needles):
    z = zipfile.ZipFile(path)
    found = []
    for name in z.namelist():
        data = z.read(name)
        text = (data.decode("utf-8", "replace") + data.decode("utf-16-le", "replace")).lower()
        found += [[name, w] for w in needles if w.lower() in text]
    print(json.dumps(found))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "words":
        words(sys.argv[2])
    elif cmd == "leaks":
        leaks(sys.argv[2], sys.argv[3:])
    elif cmd == "opens":
        docx.Document(sys.argv[2])
    elif cmd == "opens-all":
        import os
        result = {}
        for name in sorted(os.listdir(sys.argv[2])):
            if not name.endswith(".docx"):
                continue
            try:
                docx.Document(os.path.join(sys.argv[2], name))
                result[name] = True
            except Exception:
                result[name] = False
        print(json.dumps(result))
