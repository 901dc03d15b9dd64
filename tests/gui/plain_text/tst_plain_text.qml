// Every place that shows a text from a peer or the disk paints it as
// the characters it is: markup is not read as markup, an image tag loads
// nothing, a bidirectional override does not reverse what follows, and a
// 10,000-character name stays inside its row. (The LAN's device list is
// walked by the conversation page's suite, whose LAN peer has such a name.)
import QtQuick
import QtQuick.Controls
import QtTest
import Kestro
import "../shared"

Item {
    id: root
    width: 420
    height: 200

    Main { id: win }

    TextMetrics { id: metrics }

    GuiTestCase {
        id: test
        name: "PlainText"
        when: windowShown

        readonly property var t: Hostile.texts

        function item(name, within) {
            const found = findChild(within || win.contentItem.parent, name)
            verify(found !== null, "no item named " + name)
            return found
        }

        // Painted as plain characters: every line as tall as the item's font
        // makes it (markup sized up or an image would make it taller), and
        // the characters take the room they need (a tag read as markup paints
        // nothing of itself).
        function paintsLiterally(label, shown, what) {
            compare(label.text, shown, what)
            settle(label)   // a layout that still waits would measure a stale width
            metrics.font = label.font
            metrics.text = shown
            const lines = Math.max(1, label.lineCount)
            verify(label.contentHeight <= lines * metrics.height * 1.3,
                   what + " is painted " + label.contentHeight + " tall for " + lines + " line(s)")
            const room = label.width > 0 ? Math.min(label.width, metrics.advanceWidth) : metrics.advanceWidth
            verify(label.contentWidth >= room * 0.8,
                   what + " paints " + label.contentWidth + " of the " + room + " its characters need")
            verify(shown.indexOf("\u202E") < 0 && shown.indexOf("\u2067") < 0, what + " keeps a bidi control")
        }

        function row(id) {
            const list = item("sessionListView")
            list.forceLayout()
            for (let i = 0; i < list.count; ++i) {
                list.positionViewAtIndex(i, ListView.Contain)
                const r = list.itemAtIndex(i)
                if (r && r.deviceId === id)
                    return r
            }
            return null
        }

        function bubbles(kind) {
            const list = item("messageList")
            const found = []
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const b = list.contentItem.children[i]
                if (b.objectName === kind && b.visible)
                    found.push(b)
            }
            return found
        }

        function init() {
            win.closeDialogs()
            item("chatPage").closeDialogs()
            win.currentView = 0
        }

        function test_sessionList() {
            const cases = [
                // This conversation ends with the file whose name held overrides.
                { id: t.markupId, name: t.markup, summary: "[文件] " + t.fileBidiShown },
                { id: t.imageId, name: t.image },
                { id: t.bidiId, name: t.bidiShown },
                { id: t.longId, name: t.long },
            ]
            for (const c of cases) {
                const r = row(c.id)
                verify(r !== null, "no row for " + c.id)
                settle(r)
                compare(r.height, 58)
                const label = findChild(r, "sessionName")
                paintsLiterally(label, c.name, "name of " + c.id)
                verify(label.x + label.width <= r.width, "the name runs out of its row")
                paintsLiterally(findChild(r, "sessionSummary"), c.summary || c.name, "summary of " + c.id)
            }
            verify(findChild(row(t.longId), "sessionName").truncated, "a very long name is elided")
        }

        function test_conversation() {
            Kestro.openChat(t.markupId)
            tryVerify(() => bubbles("fileCard").length === 2, 5000)
            paintsLiterally(item("chatPeerName"), t.markup, "chat header")
            const texts = bubbles("textBubble").map(b => findChild(b, "bubbleText"))
            verify(texts.some(x => x.text === t.message), "the message is shown")
            for (const x of texts)
                paintsLiterally(x, x.text, "bubble " + x.text)
            const notice = findChild(bubbles("noticeLine")[0], "noticeText")
            paintsLiterally(notice, t.notice, "system line")
            const names = bubbles("fileCard").map(c => findChild(c, "fileName"))
            const shown = names.map(n => n.text).sort()
            compare(shown, [t.fileMarkup, t.fileBidiShown].sort())
            for (const n of names)
                paintsLiterally(n, n.text, "file card")

            Kestro.openChat(t.longId)
            tryCompare(item("chatPeerName"), "text", t.long)
            const header = item("chatPeerName")
            verify(header.truncated)
            verify(item("profileButton").mapToItem(null, 0, 0).x >= header.mapToItem(null, header.width, 0).x,
                   "the long name runs under the header's buttons")
        }

        function test_peerInfoAndRequest() {
            Kestro.openChat(t.imageId)
            click(item("profileButton"))
            // The page's dialogs are its children, not items of the window.
            const info = item("peerInfoDialog", item("chatPage"))
            tryCompare(info, "opened", true)
            paintsLiterally(item("peerName", info.contentItem), t.image, "profile name")
            paintsLiterally(item("peerAddress", info.contentItem), t.image, "profile address")
            info.close()

            // What a friend request carries comes from the asking device.
            const request = item("friendRequestDialog", item("chatPage"))
            request.openFor({ device_id: t.bidiId, name: t.markup, addr: t.image, fingerprint: "a300-0000" })
            tryCompare(request, "opened", true)
            paintsLiterally(item("requestName", request.contentItem), t.markup, "request name")
            paintsLiterally(item("requestAddress", request.contentItem), t.image, "request address")
            request.close()
        }

        function test_transferRecords() {
            win.currentView = 1
            const rows = item("transferRows")
            tryVerify(() => rows.count >= 2)
            const seen = []
            for (let i = 0; i < rows.count; ++i) {
                rows.positionViewAtIndex(i, ListView.Contain)
                rows.forceLayout()
                const cell = findChild(rows.itemAtIndex(i), "contentCell")
                paintsLiterally(cell, cell.text, "record " + i)
                seen.push(cell.text)
            }
            verify(seen.indexOf(t.fileMarkup) >= 0 && seen.indexOf(t.fileBidiShown) >= 0, seen.join(" | "))
        }

        // The own name is the person's own text, but it is sent to every
        // peer and shown back in the status line and the list's footer.
        function test_ownNameInStatusAndFooter() {
            verify(Kestro.setDisplayName(t.markup))
            paintsLiterally(item("statusText"), "本机名称已更新为「" + t.markup + "」", "status line")
            paintsLiterally(item("ownName"), t.markup, "list footer")
        }
    }
}
