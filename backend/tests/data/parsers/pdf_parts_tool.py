#!/usr/bin/python3
"""Makes PDFs that keep text in every place a viewer shows or a reader can recover.

  pdf_parts_tool.py parts OUT       a two-page PDF with text in every part (see below)
  pdf_parts_tool.py encrypt IN OUT  IN encrypted with an empty user password (opens unasked)
  pdf_parts_tool.py locked IN OUT   IN encrypted with a real user password
  pdf_parts_tool.py forms N OUT     N pages of text, each with a filled form and a note
  pdf_parts_tool.py plain N OUT     the same pages without the forms and notes

Where each value of `parts` lies (the tests look for them there):
  page 1 text       "Harriet Quinlan" and "42 Larkspur Avenue"; "Rappahan-" / "nock" broken
                    at a line end; "Q u i n l a n   E s t a t e" set letter by letter
  page 2 text       "Harriet" / "Quinlan" broken by a line end
  Form XObject      "Abernathy and Cole" drawn through a form on page 1
  form field        insured = "Marigold Pennywhistle" (with a drawn appearance)
  XFA data          <claimant>Bartholomew Fairweather</claimant>
  annotation        a note on page 2: contents "Call Cornelius Ashdown", author "Ophelia Thistlewood"
  bookmark          "Dossier of Leopold Vandermeer"
  attachment        "Tobias_Wrenfield_medical.txt" (its bytes hold "Tobias Wrenfield")
  Info              /Author "Genevieve Starling", /Title "Matter of Percival Oakhurst"
  XMP               dc:creator "Genevieve Starling", dc:description "Estate of Winifred Holloway"
  active content    an open action, a document script and a closing script, a script on
                    opening page 1, a launch action on a link of page 2
"""
import io
import sys

import pikepdf
from pikepdf import Array, Dictionary, Name, String
from reportlab.lib.pagesizes import letter
from reportlab.pdfgen import canvas

XMP = """<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"
  xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:CreatorTool="Velmora fixture writer">
<dc:creator><rdf:Seq><rdf:li>Genevieve Starling</rdf:li></rdf:Seq></dc:creator>
<dc:description><rdf:Alt><rdf:li xml:lang="x-default">Estate of Winifred Holloway</rdf:li></rdf:Alt></dc:description>
</rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>"""

XFA_DATASETS = """<xfa:datasets xmlns:xfa="http://www.xfa.org/schema/xfa-data/1.0/">
<xfa:data><form1><claimant>Bartholomew Fairweather</claimant><amount>1200</amount></form1></xfa:data>
</xfa:datasets>"""


def page_one_and_two():
    out = io.BytesIO()
    c = canvas.Canvas(out, pagesize=letter)
    c.setFont("Helvetica", 12)
    c.drawString(72, 720, "Engagement letter for Harriet Quinlan of 42 Larkspur Avenue.")
    c.drawString(72, 700, "Nothing on this line is private at all, said the clerk.")
    c.drawString(72, 680, "Windows is either open or shut, and the farm lies by the Rappahan-")
    c.drawString(72, 665, "nock river, far from any town.")
    t = c.beginText(72, 640)
    t.setFont("Helvetica", 12)
    t.setCharSpace(5)
    t.textOut("Quinlan Estate")
    t.setCharSpace(0)  # character spacing is graphics state: it would reach the lines below
    c.drawText(t)
    c.drawString(72, 620, "The words of this line stay exactly where they are.")
    # Text that only a Form XObject draws.
    c.beginForm("letterhead")
    c.setFont("Helvetica", 12)
    c.drawString(72, 590, "Counsel: Abernathy and Cole, retained this week.")
    c.endForm()
    c.doForm("letterhead")
    c.acroForm.textfield(name="insured", value="Marigold Pennywhistle", x=72, y=520, width=250, height=20,
                         fontName="Helvetica", fontSize=11, borderWidth=0)
    c.bookmarkPage("dossier")
    c.addOutlineEntry("Dossier of Leopold Vandermeer", "dossier", level=0)
    c.showPage()
    c.setFont("Helvetica", 12)
    c.drawString(72, 720, "The second page has only ordinary words on it, nothing more.")
    c.drawString(72, 690, "The deed was signed at the office by Harriet")
    c.drawString(72, 675, "Quinlan before the notary public.")
    c.showPage()
    c.save()
    return out.getvalue()


def make_parts(path):
    pdf = pikepdf.open(io.BytesIO(page_one_and_two()))
    root = pdf.Root
    note = pdf.make_indirect(Dictionary(Type=Name.Annot, Subtype=Name.Text, Rect=Array([500, 700, 520, 720]),
                                        Contents=String("Call Cornelius Ashdown"), T=String("Ophelia Thistlewood")))
    launch = pdf.make_indirect(Dictionary(Type=Name.Annot, Subtype=Name.Link, Rect=Array([72, 100, 200, 120]),
                                          Border=Array([0, 0, 0]),
                                          A=Dictionary(S=Name.Launch, F=String("calc.exe"))))
    page2 = pdf.pages[1].obj
    page2.Annots = Array([note, launch])
    # An attached file.
    file_spec = pikepdf.AttachedFileSpec(pdf, b"Notes about Tobias Wrenfield\n", filename="Tobias_Wrenfield_medical.txt",
                                    description="Medical notes")
    pdf.attachments["Tobias_Wrenfield_medical.txt"] = file_spec
    # Scripts that run when the file opens.
    js = pdf.make_indirect(Dictionary(S=Name.JavaScript, JS=String("app.alert('opened');")))
    root.OpenAction = js
    root.Names.JavaScript = Dictionary(Names=Array([String("hello"), pdf.make_indirect(
        Dictionary(S=Name.JavaScript, JS=String("app.alert('hello');")))]))
    root.AA = Dictionary(WC=Dictionary(S=Name.JavaScript, JS=String("app.alert('bye');")))
    pdf.pages[0].obj.AA = Dictionary(O=Dictionary(S=Name.JavaScript, JS=String("app.alert('page');")))
    # XFA data beside the AcroForm fields.
    datasets = pdf.make_stream(XFA_DATASETS.encode())
    root.AcroForm.XFA = Array([String("datasets"), datasets])
    root.Metadata = pdf.make_stream(XMP.encode(), Type=Name.Metadata, Subtype=Name.XML)
    pdf.docinfo["/Author"] = "Genevieve Starling"
    pdf.docinfo["/Title"] = "Matter of Percival Oakhurst"
    pdf.save(path)


def encrypt(src, dst, user):
    pdf = pikepdf.open(src)
    pdf.save(dst, encryption=pikepdf.Encryption(owner="owner-secret", user=user, R=6))


def make_forms(pages, path, forms=True):
    """A long document of text with a filled form field and a note on every page."""
    out = io.BytesIO()
    c = canvas.Canvas(out, pagesize=letter)
    for p in range(pages):
        c.setFont("Helvetica", 11)
        y = 740
        for line in range(40):
            c.drawString(72, y, f"Page {p + 1} line {line + 1}: the deposition of the witness continued at length today.")
            y -= 15
        if forms:
            c.acroForm.textfield(name=f"witness_{p + 1}", value=f"Witness {p + 1}, call 555-123-{1000 + p}", x=72, y=60, width=250,
                                 height=18, fontName="Helvetica", fontSize=10, borderWidth=0)
        c.showPage()
    c.save()
    if not forms:
        with open(path, "wb") as f:
            f.write(out.getvalue())
        return
    pdf = pikepdf.open(io.BytesIO(out.getvalue()))
    for i, page in enumerate(pdf.pages):
        note = pdf.make_indirect(Dictionary(Type=Name.Annot, Subtype=Name.Text, Rect=Array([500, 700, 520, 720]),
                                            Contents=String(f"Reviewed page {i + 1}"), T=String("Reviewer")))
        page.obj.Annots = Array(list(page.obj.get("/Annots", Array())) + [note])
    pdf.save(path)


def main(argv):
    if len(argv) == 3 and argv[1] == "parts":
        make_parts(argv[2])
    elif len(argv) == 4 and argv[1] == "encrypt":
        encrypt(argv[2], argv[3], "")
    elif len(argv) == 4 and argv[1] == "locked":
        encrypt(argv[2], argv[3], "user-secret")
    elif len(argv) == 4 and argv[1] in ("forms", "plain"):
        make_forms(int(argv[2]), argv[3], forms=argv[1] == "forms")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
