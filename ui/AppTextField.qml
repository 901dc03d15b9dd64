// The one text field of the window, themed; editing, selection, clipboard and
// input methods are the Quick Controls field's own.
import QtQuick
import QtQuick.Controls

TextField {
    id: control

    implicitHeight: 32
    leftPadding: Theme.spacingSm + 2
    rightPadding: Theme.spacingSm + 2
    verticalAlignment: TextInput.AlignVCenter
    selectByMouse: true
    font.pixelSize: Theme.fontSm
    color: Theme.textPrimary
    placeholderTextColor: Theme.textMuted
    selectionColor: Theme.accent
    selectedTextColor: Theme.textOnAccent

    Accessible.role: Accessible.EditableText
    Accessible.name: placeholderText

    background: Rectangle {
        objectName: "fieldBackground"
        radius: Theme.radiusSm
        color: Theme.surface
        border.width: 1
        border.color: control.activeFocus ? Theme.accent : Theme.border

        // A read-only field keeps its frame (and focus ring) but shows that
        // nothing can be typed into it.
        Rectangle {
            objectName: "readOnlyFill"
            visible: control.readOnly
            anchors.fill: parent
            anchors.margins: 1
            radius: Theme.radiusSm - 1
            color: Theme.surfaceAlt
        }
    }
}
