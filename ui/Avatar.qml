// A round badge with the first letter of a name. Its colour comes from the
// seed (the device id), so renaming a friend does not recolour them.
import QtQuick

Rectangle {
    id: avatar

    property string name: ""
    property string seed: ""
    property int size: 36
    property bool highlighted: false

    // The first character, not the first UTF-16 unit: a name that starts
    // outside the basic plane still shows a whole glyph.
    readonly property string letter: {
        const t = name.trim()
        return t.length > 0 ? String.fromCodePoint(t.codePointAt(0)).toUpperCase() : "?"
    }
    readonly property int colorIndex: {
        const key = seed !== "" ? seed : name
        let h = 7
        for (let i = 0; i < key.length; ++i)
            h = (h * 31 + key.charCodeAt(i)) % 100003
        return h % 6
    }

    width: size
    height: size
    radius: width / 2
    color: Theme.avatarColors[colorIndex]
    border.width: highlighted ? 2 : 0
    border.color: Theme.accent

    Accessible.role: Accessible.Graphic
    Accessible.name: name.trim() !== "" ? name.trim() : letter

    Text {
        objectName: "avatarLetter"
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: avatar.letter
        color: Theme.textPrimary
        font.bold: true
        font.pixelSize: Math.round(avatar.size * 0.44)
    }
}
