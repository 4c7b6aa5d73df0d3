// The inspector's page: the mock's journal and state, live through /api/events, and its
// test controls. Every value that comes from a request is put into the page as text
// (textContent, attributes of our own), never parsed as markup. This file starts the
// page; each part of it is a module of its own.

import { api } from '/api.mjs';
import { drawChallenges, tickChallenges } from '/challenges.mjs';
import { setUpClock, tickClock } from '/clock.mjs';
import { setUpDetail, tickDetail, toggleExchange } from '/exchange_detail.mjs';
import { drawRows, setUpFilters, setUpList, tickRows } from '/exchange_list.mjs';
import { clearExchanges } from '/exchanges.mjs';
import { drawFaults, setUpFaultForm } from '/faults.mjs';
import { setUpNetwork } from '/network.mjs';
import { drawPairings, tickPairings } from '/pairings.mjs';
import { $ } from '/shared.mjs';
import { connect, loadEverything, setLink } from '/stream.mjs';

function setUpReset() {
  const dialog = $('reset-dialog');
  $('reset').addEventListener('click', () => dialog.showModal());
  $('reset-cancel').addEventListener('click', () => dialog.close());
  $('reset-confirm').addEventListener('click', async (event) => {
    const control = event.currentTarget;
    control.disabled = true;
    try {
      await api('POST', '/api/reset');
      clearExchanges();
      loadEverything(0);
    } catch (e) {
      setLink(false, `reset failed: ${e.message}`);
    } finally {
      control.disabled = false;
      dialog.close();
    }
  });
}

// Once a second: what is left of every wait on the page.
function tick() {
  tickRows();
  tickChallenges();
  tickPairings();
  tickDetail();
  tickClock();
}

setUpList(toggleExchange);
setUpDetail();
setUpFilters();
setUpFaultForm();
setUpNetwork();
setUpReset();
setUpClock();
drawRows();
drawChallenges();
drawPairings();
drawFaults();
setInterval(tick, 1000);
connect();
