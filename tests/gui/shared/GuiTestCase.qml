// The test case every window suite derives from: clicks and typing as a
// person does them, on what is on screen now.
import QtQuick
import QtTest

TestCase {
    // Waits until the item stands where a person would see it: no layout
    // above it still waits to be laid out, and it kept its place for a
    // moment. A dialog that changes size moves its fields once laid out, and
    // a click computed before that lands on the neighbouring field.
    function settle(target) {
        let last = ""
        for (let waited = 0; waited < 5000; waited += 20) {
            let pending = false
            for (let p = target; p; p = p.parent)
                pending = pending || isPolishScheduled(p)
            const at = target.mapToItem(null, 0, 0)
            const place = [at.x, at.y, target.width, target.height].join()
            if (!pending && place === last)
                return
            last = place
            wait(20)
        }
        fail(target.objectName + " never comes to rest")
    }

    // A click on the item once it has come to rest; `x` and `y` as for
    // mouseClick.
    function click(target, x, y, button) {
        settle(target)
        mouseClick(target, x, y, button)
    }

    // Clicks into the field and types over whatever it held.
    function typeText(field, text) {
        click(field)
        tryVerify(() => field.activeFocus, 5000, "the click did not focus " + field.objectName)
        keyClick(Qt.Key_A, Qt.ControlModifier)
        keyClick(Qt.Key_Backspace)
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i])
    }
}
