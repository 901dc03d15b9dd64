// Why the last thing the person asked for failed, shown where they asked:
// a wrapped line in the danger colour, taking no room while there is nothing
// to say. The text may quote what a peer or the disk named: plain text only.
import QtQuick

Text {
    objectName: "errorLine"
    visible: text !== ""
    textFormat: Text.PlainText
    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    color: Theme.danger
    font.pixelSize: Theme.fontSm
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
}
