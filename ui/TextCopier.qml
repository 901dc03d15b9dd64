// The window's one way to put a text on the clipboard: an invisible editor that copies what it is given.
import QtQuick

TextEdit {
    visible: false

    function copyText(value) {
        text = value
        selectAll()
        copy()
        text = ""
    }
}
